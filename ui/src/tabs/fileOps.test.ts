import { describe, expect, it, vi } from "vitest";
import { openFileInTab, saveTab, type FileBackend, type FileTabsHost, type ToastAction } from "./fileOps";
import { UntitledCounter, markSaved, type Tab } from "./tabModel";
import type { EditedText } from "./tabText";

function host(initial: Tab[]) {
  let tabs = initial;
  const toasts: { title: string; description: string; action?: ToastAction }[] = [];
  const saving: boolean[] = [];
  const h: FileTabsHost & { toasts: typeof toasts; saving: boolean[]; list: () => Tab[]; edit: (id: string, sql: string) => void } = {
    tabs: () => tabs,
    counter: new UntitledCounter(5),
    openTab: (t) => (tabs = [...tabs, t]),
    setActiveTabId: vi.fn(),
    markTabSaved: (id, path, title, encoding, written) =>
      (tabs = markSaved({ tabs, activeTabId: null }, id, path, title, encoding, written).tabs),
    setSaving: (s) => saving.push(s),
    errorToast: (title, description, action) => toasts.push({ title, description, action }),
    toasts,
    saving,
    list: () => tabs,
    edit: (id, sql) => (tabs = tabs.map((t) => (t.id === id ? { ...t, sql, dirty: true } : t))),
  };
  return h;
}

const tab = (id: string, extra: Partial<Tab> = {}): Tab => ({ id, title: "untitled-1.sql", sql: "select 1", dirty: true, params: [], ...extra });

function backend(overrides: Partial<FileBackend> = {}) {
  return {
    readTextFile: vi.fn(async () => ({ text: "select :p from t", encoding: "windows-1252" })),
    writeTextFile: vi.fn(async () => null),
    saveDialog: vi.fn(async () => "/home/me/new.sql" as string | null),
    ...overrides,
  };
}

describe("opening a file", () => {
  it("opens a new clean tab in the file's encoding, taking an untitled number", async () => {
    const h = host([]);
    await openFileInTab({ name: "q.sql", path: "/d/q.sql", isDir: false }, h, backend());
    expect(h.list()).toEqual([
      expect.objectContaining({ title: "q.sql", filePath: "/d/q.sql", encoding: "windows-1252", dirty: false, sql: "select :p from t" }),
    ]);
    expect(h.list()[0].params.map((p) => p.name)).toEqual(["p"]);
    expect(h.counter.next).toBe(6);
  });

  it("switches to the tab that already has the file without reading it", async () => {
    const h = host([tab("a", { filePath: "/d/q.sql" })]);
    const b = backend();
    await openFileInTab({ name: "q.sql", path: "/d/q.sql", isDir: false }, h, b);
    expect(h.setActiveTabId).toHaveBeenCalledWith("a");
    expect(b.readTextFile).not.toHaveBeenCalled();
  });

  it("ignores a folder", async () => {
    const b = backend();
    await openFileInTab({ name: "d", path: "/d", isDir: true }, host([]), b);
    expect(b.readTextFile).not.toHaveBeenCalled();
  });

  it("shows a toast when reading fails and opens nothing", async () => {
    const h = host([]);
    await openFileInTab({ name: "q.sql", path: "/d/q.sql", isDir: false }, h,
      backend({ readTextFile: async () => Promise.reject("Permission denied (os error 13)") }));
    expect(h.toasts).toEqual([{ title: "Failed to open file", description: "Permission denied (os error 13)", action: undefined }]);
    expect(h.list()).toEqual([]);
  });
});

describe("saving a tab", () => {
  it("asks for a path for a new tab and writes it as UTF-8", async () => {
    const h = host([tab("a")]);
    const b = backend();
    await saveTab("a", h, b);
    expect(b.saveDialog).toHaveBeenCalledWith("untitled-1.sql");
    expect(b.writeTextFile).toHaveBeenCalledWith("/home/me/new.sql", "select 1", "UTF-8");
    expect(h.list()[0]).toMatchObject({ title: "new.sql", filePath: "/home/me/new.sql", encoding: "UTF-8", dirty: false });
    expect(h.saving).toEqual([true, false]);
  });

  it("does nothing when the dialog is cancelled or there is no tab", async () => {
    const b = backend({ saveDialog: vi.fn(async () => null) });
    await saveTab("a", host([tab("a")]), b);
    await saveTab(null, host([tab("a")]), b);
    expect(b.writeTextFile).not.toHaveBeenCalled();
  });

  it("writes a file tab to its path in its encoding", async () => {
    const b = backend();
    await saveTab("a", host([tab("a", { filePath: "/d/q.sql", encoding: "UTF-16LE" })]), b);
    expect(b.saveDialog).not.toHaveBeenCalled();
    expect(b.writeTextFile).toHaveBeenCalledWith("/d/q.sql", "select 1", "UTF-16LE");
  });

  // The editor hands on one edited text for many keys, so a tab edited during the write may hold the same object.
  it.each([
    ["nothing", () => undefined, false],
    ["a new text", (h: ReturnType<typeof host>) => h.edit("a", "select 2"), true],
    ["the edited text the tab holds", (_h: ReturnType<typeof host>, editor: { text: string }) => void (editor.text = "select 2"), true],
  ])("after %s changed while the write ran, the tab is clean only when its text is what was written", async (_label, edit, dirty) => {
    const editor = { text: "select 1" };
    const edited: EditedText = { read: () => editor.text, bindNames: [], runsWhole: false };
    const h = host([tab("a", { filePath: "/d/q.sql", encoding: "UTF-8", sql: edited })]);
    const b = backend({
      writeTextFile: vi.fn(async () => {
        edit(h, editor);
        return null;
      }),
    });
    await saveTab("a", h, b);
    expect(b.writeTextFile).toHaveBeenCalledWith("/d/q.sql", "select 1", "UTF-8");
    expect(h.list()[0].dirty).toBe(dirty);
  });

  it("offers Save as UTF-8 when a character does not fit the file's encoding", async () => {
    const h = host([tab("a", { filePath: "/d/q.sql", encoding: "windows-1252", sql: "select '→'" })]);
    const write = vi.fn()
      .mockRejectedValueOnce({ kind: "unmappable", encoding: "windows-1252", character: "→" })
      .mockResolvedValueOnce(null);
    await saveTab("a", h, backend({ writeTextFile: write }));
    expect(h.toasts).toEqual([{
      title: "q.sql was not saved",
      description: "\"→\" cannot be written in windows-1252, the file's encoding.",
      action: { label: "Save as UTF-8", onClick: expect.any(Function) },
    }]);
    expect(h.list()[0].dirty).toBe(true);
    h.toasts[0].action!.onClick();
    await vi.waitFor(() => expect(h.list()[0]).toMatchObject({ encoding: "UTF-8", dirty: false }));
    expect(write).toHaveBeenLastCalledWith("/d/q.sql", "select '→'", "UTF-8");
  });

  it.each([
    ["an io failure shows its message", { kind: "io", message: "Unknown encoding \"x-bogus\"" }, "Unknown encoding \"x-bogus\""],
    ["a plain failure shows its text", "No such file or directory (os error 2)", "No such file or directory (os error 2)"],
  ])("%s", async (_label, failure, description) => {
    const h = host([tab("a", { filePath: "/d/q.sql" })]);
    await saveTab("a", h, backend({ writeTextFile: async () => Promise.reject(failure) }));
    expect(h.toasts).toEqual([{ title: "Failed to save file", description, action: undefined }]);
    expect(h.list()[0].dirty).toBe(true);
    expect(h.saving).toEqual([true, false]);
  });
});
