// The folder view's hooks on the disk: the tree that follows the folder (listings, change reports, a refresh on focus
// when it cannot be watched), the file operations, the file clipboard and the reveal of a search hit.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { listen } from "../bridge";
import { invoke } from "../lib/commands";
import { failureText } from "../lib/failure";
import { REVEAL_MS, ancestorsBelow, changePlan, deletePrompt, parentPath, type FsEntry } from "./model";
import {
  childrenForgotten, collapse, createClosed, createStarted, createTarget, expandAnswered, expandFailed, expandStarted,
  expandedFolders, initialTree, isExpanded, pasteWarning, renameClosed, renameStarted, renameTarget, rootFailed,
  rootListed, type Creating, type Renaming, type TreeState,
} from "./tree";

export const FS_CHANGED_EVENT = "fs://changed";

/** False once the component has gone: late answers are dropped. */
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  return alive;
}

const afterNextPaint = () =>
  new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))));

export interface TreeHandlers {
  onRenamed(from: string, to: string): void;
  onDeleted(path: string): void;
}

export function useFolderTree(folder: string, handlers: TreeHandlers) {
  const [tree, setTree] = useState<TreeState>(initialTree);
  const treeRef = useRef(tree);
  treeRef.current = tree;
  // Counts the disk's changes, after which a search asks again.
  const [version, setVersion] = useState(0);
  const alive = useAlive();

  useEffect(() => {
    invoke("list_dir", { path: folder }).then(
      (l) => alive.current && setTree((s) => rootListed(s, folder, l)),
      (e) => alive.current && setTree((s) => rootFailed(s, failureText(e))),
    );
  }, [folder, alive]);

  const expand = useCallback(
    async (path: string) => {
      setTree((s) => expandStarted(s, path));
      try {
        const children = await invoke("list_dir", { path });
        if (alive.current) setTree((s) => expandAnswered(s, path, children));
      } catch (e) {
        if (alive.current) setTree((s) => expandFailed(s, path, failureText(e)));
      }
    },
    [alive],
  );

  const refreshRoot = useCallback(async () => {
    try {
      const l = await invoke("list_dir", { path: folder });
      if (alive.current) setTree((s) => rootListed(s, folder, l));
    } catch (e) {
      toast.error("Failed to refresh folder", { description: failureText(e) });
    }
  }, [folder, alive]);

  const refresh = useCallback((path: string) => (path === folder ? refreshRoot() : expand(path)), [folder, refreshRoot, expand]);

  // The disk: change reports while the watch holds, a full refresh on focus when it could not be set up.
  useEffect(() => {
    let watching = false;
    let gone = false;
    let onFocus: (() => void) | null = null;
    const unlisten = listen<string[]>(FS_CHANGED_EVENT, (changed) => {
      if (!Array.isArray(changed)) return;
      setVersion((v) => v + 1);
      const plan = changePlan(changed, folder, treeRef.current.folders);
      if (plan.refreshRoot) void refreshRoot();
      for (const p of plan.reload) void expand(p);
      for (const p of plan.forget) setTree((s) => childrenForgotten(s, p));
    });
    invoke("watch_folder", { path: folder }).then(
      () => {
        // A watch that answers after this folder went away is left to the next folder's own watch call.
        if (!gone) watching = true;
      },
      (e) => {
        console.error("Couldn't watch folder:", e);
        if (gone) return;
        onFocus = () => {
          void refreshRoot();
          for (const p of expandedFolders(treeRef.current)) void expand(p);
          invoke("invalidate_search_index").then(() => alive.current && setVersion((v) => v + 1), () => {});
        };
        window.addEventListener("focus", onFocus);
      },
    );
    return () => {
      gone = true;
      unlisten();
      if (onFocus) window.removeEventListener("focus", onFocus);
      if (watching) void invoke("unwatch_folder").catch(() => {});
    };
  }, [folder, refreshRoot, expand, alive]);

  const toggle = (path: string) => {
    if (isExpanded(tree, path)) setTree((s) => collapse(s, path));
    else void expand(path);
  };

  const startCreate = (parent: string, depth: number, kind: Creating["kind"]) =>
    setTree((s) => createStarted(s, folder, { parent, depth, kind }));

  const commitCreate = async (c: Creating, text: string) => {
    setTree(createClosed);
    const path = createTarget(c, text);
    if (path === null) return;
    try {
      await invoke(c.kind === "file" ? "create_file" : "create_dir", { path });
      await refresh(c.parent);
    } catch (e) {
      toast.error(`Failed to create ${c.kind}`, { description: failureText(e) });
    }
  };

  const startRename = (entry: FsEntry) => setTree((s) => renameStarted(s, entry));

  const commitRename = async (r: Renaming, text: string) => {
    setTree(renameClosed);
    const to = renameTarget(r, text);
    if (to === null) return;
    try {
      await invoke("rename_path", { from: r.path, to });
      handlers.onRenamed(r.path, to);
      await refresh(r.parent);
    } catch (e) {
      toast.error("Failed to rename", { description: failureText(e) });
    }
  };

  const remove = async (entry: FsEntry) => {
    // The confirmation box holds the page until it is answered: let the menu close on screen first.
    await afterNextPaint();
    if (!alive.current || !window.confirm(deletePrompt(entry))) return;
    try {
      await invoke("delete_path", { path: entry.path, isDir: entry.isDir });
      handlers.onDeleted(entry.path);
      await refresh(parentPath(entry.path));
    } catch (e) {
      toast.error("Failed to delete", { description: failureText(e) });
    }
  };

  return {
    tree, version, expand, refresh, toggle, startCreate, commitCreate, startRename, commitRename, remove,
    cancelCreate: () => setTree(createClosed),
    cancelRename: () => setTree(renameClosed),
  };
}

/** Whether the desktop's clipboard holds files (read on start, on focus and when the menu opens), and cut/copy/paste. */
export function useFileClipboard(refresh: (path: string) => Promise<void>) {
  const [canPaste, setCanPaste] = useState(false);
  const alive = useAlive();

  const readPaste = useCallback(() => {
    invoke("clipboard_files").then(
      (c) => alive.current && setCanPaste(c.paths.length > 0),
      () => alive.current && setCanPaste(false),
    );
  }, [alive]);
  useEffect(readPaste, [readPaste]);
  useEffect(() => {
    window.addEventListener("focus", readPaste);
    return () => window.removeEventListener("focus", readPaste);
  }, [readPaste]);

  const toClipboard = async (entry: FsEntry, cut: boolean) => {
    try {
      await invoke("clipboard_copy_files", { paths: [entry.path], cut });
      setCanPaste(true);
    } catch (e) {
      toast.error(cut ? "Failed to cut" : "Failed to copy", { description: failureText(e) });
    }
  };

  const paste = async (destDir: string) => {
    try {
      const out = await invoke("paste_files", { destDir });
      await refresh(destDir);
      const warning = pasteWarning(out);
      if (warning) toast.warning(warning.title, { description: warning.description });
    } catch (e) {
      toast.error("Failed to paste", { description: failureText(e) });
    }
    readPaste();
  };

  return { canPaste, readPaste, toClipboard, paste };
}

/** Opens the folders down to a path and marks its row for a moment. */
export function useReveal(folder: string, expand: (path: string) => Promise<void>) {
  const [revealed, setRevealed] = useState<string | null>(null);
  const alive = useAlive();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const reveal = async (path: string) => {
    for (const a of ancestorsBelow(folder, path)) await expand(a);
    if (!alive.current) return;
    setRevealed(path);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => alive.current && setRevealed(null), REVEAL_MS);
  };

  return { revealed, reveal };
}
