// The page's formatter and editor settings: loaded once at start, each change applied at once and saved whole.
import { useEffect, useSyncExternalStore } from "react";
import { commandsOver, send, type Invoke, type Send, type Settings } from "../lib/commands";
import { Store } from "../lib/store";
import { DEFAULT_FORMATTER, type FormatterSettings } from "./format";

export interface EditorSettings {
  autoAlias: boolean;
}

export const DEFAULT_EDITOR: EditorSettings = { autoAlias: true };

interface Snapshot {
  formatter: FormatterSettings;
  editor: EditorSettings;
}

export class SettingsStore extends Store<Snapshot> {
  private loading: Promise<void> | null = null;

  private readonly call: Invoke;

  constructor(send: Send) {
    super({ formatter: DEFAULT_FORMATTER, editor: DEFAULT_EDITOR });
    this.call = commandsOver(send);
  }
  get formatter() {
    return this.snap.formatter;
  }
  get editor() {
    return this.snap.editor;
  }

  /** Reads the stored settings once; later calls share the first load. */
  load(): Promise<void> {
    this.loading ??= this.call("load_settings", {}).then(
      (s) => {
        const stored: Partial<Settings> = s ?? {};
        this.publish({
          formatter: { ...DEFAULT_FORMATTER, ...stored.formatter },
          editor: { ...DEFAULT_EDITOR, ...stored.editor },
        });
      },
      (e) => console.warn("Couldn't load editor settings:", e),
    );
    return this.loading;
  }

  update(patch: Partial<FormatterSettings>): Promise<void> {
    const formatter = { ...this.snap.formatter, ...patch };
    this.publish({ ...this.snap, formatter });
    return this.call("set_formatter_settings", { formatter }).then(
      () => undefined,
      (e) => console.warn("Couldn't save formatter settings:", e),
    );
  }

  updateEditor(patch: Partial<EditorSettings>): Promise<void> {
    const editor = { ...this.snap.editor, ...patch };
    this.publish({ ...this.snap, editor });
    return this.call("set_editor_settings", { editor }).then(
      () => undefined,
      (e) => console.warn("Couldn't save editor settings:", e),
    );
  }
}

export const settingsStore = new SettingsStore(send);

/** The settings hook: current formatter and editor settings and their two change operations. */
export function useSettings() {
  const snap = useSyncExternalStore(settingsStore.subscribe, settingsStore.snapshot);
  useEffect(() => void settingsStore.load(), []);
  return {
    settings: snap.formatter,
    update: (patch: Partial<FormatterSettings>) => void settingsStore.update(patch),
    editor: snap.editor,
    updateEditor: (patch: Partial<EditorSettings>) => void settingsStore.updateEditor(patch),
  };
}
