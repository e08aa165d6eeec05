// Opening files into tabs and saving tabs to files, in the files' own encodings.
import { saveDialog } from "../bridge";
import { invoke } from "../lib/commands";
import { createTab, fileTitle, type Tab, type UntitledCounter } from "./tabModel";
import { piecesOf, versionOf } from "./tabText";

export interface Decoded {
  text: string;
  encoding: string;
  /** What the file was when it was read; a save of the tab sends it back. */
  stamp: string | null;
}

/** A save given the stamp of a file that has changed on disk since fails with this message and the stamp it has now. */
export const CHANGED_ON_DISK = "The file changed on disk since it was opened or last saved";

export type WriteError =
  | { kind: "unmappable"; encoding: string; character: string }
  | { kind: "io"; message: string; stamp?: string };

export const readTextFile = (path: string) => invoke("read_text_file", { path });
/**
 * Writes the file, unless `expected` is given and the file is no longer what it tells; answers the file's new stamp.
 * The text may be given as pieces that put together make it.
 */
export const writeTextFile = (path: string, contents: string | readonly string[], encoding: string, expected?: string) =>
  invoke("write_text_file", { path, contents, encoding, ...(expected === undefined ? {} : { expected }) });

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface FileTabsHost {
  tabs(): Tab[];
  counter: UntitledCounter;
  openTab(tab: Tab): void;
  setActiveTabId(id: string): void;
  /** The tab takes the path, title, encoding and stamp; it is clean only when its text is still the one written, which
   * `written` stands for (`versionOf`). */
  markTabSaved(id: string, path: string, title: string, encoding: string, written: unknown, stamp?: string): void;
  /** The tab takes the stamp of its file as the one it has seen. */
  setTabStamp(id: string, stamp: string): void;
  setSaving(saving: boolean): void;
  errorToast(title: string, description: string, action?: ToastAction): void;
}

export interface FileBackend {
  readTextFile(path: string): Promise<Decoded>;
  /** `pieces` put together are the text. */
  writeTextFile(path: string, pieces: readonly string[], encoding: string, expected?: string): Promise<string | null>;
  saveDialog(defaultPath: string): Promise<string | null>;
}

export const shellFileBackend: FileBackend = {
  readTextFile,
  writeTextFile,
  saveDialog: (defaultPath) => saveDialog({ defaultPath, filters: [{ name: "SQL", extensions: ["sql"] }] }),
};

const plainText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
}

/** Opens a file in a tab, or switches to the tab that already has it. */
export async function openFileInTab(entry: FsEntry, host: FileTabsHost, backend: FileBackend): Promise<void> {
  if (entry.isDir) return;
  const open = host.tabs().find((t) => t.filePath === entry.path);
  if (open) {
    host.setActiveTabId(open.id);
    return;
  }
  let decoded: Decoded;
  try {
    decoded = await backend.readTextFile(entry.path);
  } catch (e) {
    host.errorToast("Failed to open file", plainText(e));
    return;
  }
  const tab = createTab(host.counter, decoded.text);
  host.openTab({ ...tab, title: entry.name, filePath: entry.path, encoding: decoded.encoding, stamp: decoded.stamp ?? undefined });
}

/** Saves a tab to its file, asking for a path when it has none. */
export async function saveTab(tabId: string | null, host: FileTabsHost, backend: FileBackend): Promise<void> {
  const tab = tabId === null ? undefined : host.tabs().find((t) => t.id === tabId);
  if (!tab) return;
  let path = tab.filePath;
  if (!path) {
    const chosen = await backend.saveDialog(tab.title);
    if (!chosen) return;
    path = chosen;
  }
  const encoding = tab.filePath ? (tab.encoding ?? "UTF-8") : "UTF-8";
  await writeTab(tab.id, path, encoding, host, backend);
}

async function writeTab(id: string, path: string, encoding: string, host: FileTabsHost, backend: FileBackend) {
  const tab = host.tabs().find((t) => t.id === id);
  if (!tab) return;
  const title = fileTitle(path);
  // The text goes as the pieces the editor holds it in, never put together here.
  const version = versionOf(tab.sql);
  const pieces = piecesOf(tab.sql);
  // Only the tab's own file is checked against what the tab has seen of it.
  const expected = path === tab.filePath ? tab.stamp : undefined;
  host.setSaving(true);
  try {
    const stamp = await backend.writeTextFile(path, pieces, encoding, expected);
    host.markTabSaved(id, path, title, encoding, version, stamp ?? undefined);
  } catch (e) {
    const err = e as Partial<WriteError> | null;
    if (err && typeof err === "object" && err.kind === "unmappable") {
      const u = err as Extract<WriteError, { kind: "unmappable" }>;
      host.errorToast(
        `${title} was not saved`,
        `"${u.character}" cannot be written in ${u.encoding}, the file's encoding.`,
        { label: "Save as UTF-8", onClick: () => void writeTab(id, path, "UTF-8", host, backend) },
      );
    } else if (err && typeof err === "object" && err.kind === "io" && err.message === CHANGED_ON_DISK) {
      // Told once; the next Save of the tab overwrites the file as it is now.
      host.errorToast(`${title} was not saved`, `${CHANGED_ON_DISK}. Save again to overwrite it with this tab's text.`);
      if (typeof err.stamp === "string") host.setTabStamp(id, err.stamp);
    } else if (err && typeof err === "object" && err.kind === "io") {
      host.errorToast("Failed to save file", (err as { message: string }).message);
    } else {
      host.errorToast("Failed to save file", plainText(e));
    }
  } finally {
    host.setSaving(false);
  }
}
