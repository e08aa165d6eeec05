import { describe, expect, it, vi } from "vitest";
import { CHANGED_ON_DISK, openFileInTab, saveTab, type FileBackend, type FileTabsHost, type ToastAction } from "./fileOps";
import { UntitledCounter, markSaved, setStamp, type Tab } from "./tabModel";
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
    markTabSaved: (id, path, title, encoding, written, stamp) =>
      (tabs = markSaved({ tabs, activeTabId: null }, id, path, title, encoding, written, stamp).tabs),
    setTabStamp: (id, stamp) => (tabs = setStamp({ tabs, activeTabId: null }, id, stamp).tabs),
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
    readTextFile: vi.fn(async () => ({ text: "select :p from t", encoding: "windows-1252", stamp: "1:2:16:5.0" })),
    writeTextFile: vi.fn(async (): Promise<string | null> => "1:2:8:6.0"),
    saveDialog: vi.fn(async () => "/home/me/new.sql" as string | null),
    ...overrides,
  };
}

describe("opening a file", () => {
  it("opens a new clean tab in the file's encoding, taking an untitled number", async () => {
    const h = host([]);
    await openFileInTab({ name: "q.sql", path: "/d/q.sql", isDir: false }, h, backend());
    expect(h.list()).toEqual([
      expect.objectContaining({
        title: "q.sql", filePath: "/d/q.sql", encoding: "windows-1252", stamp: "1:2:16:5.0", dirty: false, sql: "select :p from t",
      }),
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
  it("asks for a path for a new tab and writes it as UTF-8, unchecked, taking the file's stamp", async () => {
    const h = host([tab("a")]);
    const b = backend();
    await saveTab("a", h, b);
    expect(b.saveDialog).toHaveBeenCalledWith("untitled-1.sql");
    expect(b.writeTextFile).toHaveBeenCalledWith("/home/me/new.sql", ["select 1"], "UTF-8", undefined);
    expect(h.list()[0]).toMatchObject({
      title: "new.sql", filePath: "/home/me/new.sql", encoding: "UTF-8", stamp: "1:2:8:6.0", dirty: false,
    });
    expect(h.saving).toEqual([true, false]);
  });

  it("does nothing when the dialog is cancelled or there is no tab", async () => {
    const b = backend({ saveDialog: vi.fn(async () => null) });
    await saveTab("a", host([tab("a")]), b);
    await saveTab(null, host([tab("a")]), b);
    expect(b.writeTextFile).not.toHaveBeenCalled();
  });

  it("writes a file tab to its path in its encoding, checked against what the tab has seen of it", async () => {
    const b = backend();
    const h = host([tab("a", { filePath: "/d/q.sql", encoding: "UTF-16LE", stamp: "1:2:16:5.0" })]);
    await saveTab("a", h, b);
    expect(b.saveDialog).not.toHaveBeenCalled();
    expect(b.writeTextFile).toHaveBeenCalledWith("/d/q.sql", ["select 1"], "UTF-16LE", "1:2:16:5.0");
    expect(h.list()[0]).toMatchObject({ stamp: "1:2:8:6.0", dirty: false });
  });

  // The editor hands on one edited text for many keys, so a tab edited during the write may hold the same object.
  it.each([
    ["nothing", () => undefined, false],
    ["a new text", (h: ReturnType<typeof host>) => h.edit("a", "select 2"), true],
    ["the edited text the tab holds", (_h: ReturnType<typeof host>, editor: { text: string }) => void (editor.text = "select 2"), true],
  ])("after %s changed while the write ran, the tab is clean only when its text is what was written", async (_label, edit, dirty) => {
    const editor = { text: "select 1" };
    // As the editor's: the same pieces while the text stands.
    let held = { text: editor.text, pieces: [editor.text] };
    const pieces = () => (held.text === editor.text ? held : (held = { text: editor.text, pieces: [editor.text] })).pieces;
    const edited: EditedText = { read: () => editor.text, pieces, bindNames: [] };
    const h = host([tab("a", { filePath: "/d/q.sql", encoding: "UTF-8", sql: edited })]);
    const b = backend({
      writeTextFile: vi.fn(async () => {
        edit(h, editor);
        return null;
      }),
    });
    await saveTab("a", h, b);
    expect(b.writeTextFile).toHaveBeenCalledWith("/d/q.sql", ["select 1"], "UTF-8", undefined);
    expect(h.list()[0].dirty).toBe(dirty);
  });

  it("offers Save as UTF-8 when a character does not fit the file's encoding", async () => {
    const h = host([tab("a", { filePath: "/d/q.sql", encoding: "windows-1252", sql: "select '→'", stamp: "1:2:9:5.0" })]);
    const write = vi.fn()
      .mockRejectedValueOnce({ kind: "unmappable", encoding: "windows-1252", character: "→" })
      .mockResolvedValueOnce("1:2:9:7.0");
    await saveTab("a", h, backend({ writeTextFile: write }));
    expect(h.toasts).toEqual([{
      title: "q.sql was not saved",
      description: "\"→\" cannot be written in windows-1252, the file's encoding.",
      action: { label: "Save as UTF-8", onClick: expect.any(Function) },
    }]);
    expect(h.list()[0].dirty).toBe(true);
    h.toasts[0].action!.onClick();
    await vi.waitFor(() => expect(h.list()[0]).toMatchObject({ encoding: "UTF-8", dirty: false }));
    expect(write).toHaveBeenLastCalledWith("/d/q.sql", ["select '→'"], "UTF-8", "1:2:9:5.0");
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

// One file on a fake disk that stamps each version as the back end does: a write given a stamp the file no longer has
// is refused with the stamp the file has now.
class Disk {
  private version = 1;
  constructor(public content: string) {}
  stamp(): string {
    return `7:42:${this.content.length}:${this.version}.0`;
  }
  otherWriter(text: string) {
    this.content = text;
    this.version++;
  }
  readonly backend = backend({
    readTextFile: async () => ({ text: this.content, encoding: "UTF-8", stamp: this.stamp() }),
    writeTextFile: vi.fn(async (_path: string, pieces: readonly string[], _encoding: string, expected?: string) => {
      if (expected !== undefined && expected !== this.stamp())
        throw { kind: "io", message: CHANGED_ON_DISK, stamp: this.stamp() };
      this.otherWriter(pieces.join(""));
      return this.stamp();
    }),
  });
}

describe("saving a file that changed on disk", () => {
  const colleague = "select 1 from dual;\n-- her line\n";

  it.each([
    ["a line added to it", (d: Disk) => d.otherWriter(colleague)],
    ["it replaced with the same length", (d: Disk) => d.otherWriter("select 2 from dual;\n")],
  ])("after %s, the first Save writes nothing and tells the person; the second overwrites", async (_label, change) => {
    const d = new Disk("select 1 from dual;\n");
    const h = host([]);
    await openFileInTab({ name: "col.sql", path: "/g/col.sql", isDir: false }, h, d.backend);
    const id = h.list()[0].id;
    change(d);
    const theirs = d.content;
    h.edit(id, "select 1 from dual; -- mine\n");

    await saveTab(id, h, d.backend);
    expect(d.content).toBe(theirs);
    expect(h.list()[0]).toMatchObject({ dirty: true, sql: "select 1 from dual; -- mine\n" });
    expect(h.toasts).toEqual([{
      title: "col.sql was not saved",
      description: `${CHANGED_ON_DISK}. Save again to overwrite it with this tab's text.`,
      action: undefined,
    }]);
    expect(h.saving).toEqual([true, false]);

    await saveTab(id, h, d.backend);
    expect(d.content).toBe("select 1 from dual; -- mine\n");
    expect(h.list()[0]).toMatchObject({ dirty: false, stamp: d.stamp() });
    expect(h.toasts).toHaveLength(1);
  });

  it("checks the second Save too: a change made after the person was told is refused again", async () => {
    const d = new Disk("a\n");
    const h = host([]);
    await openFileInTab({ name: "col.sql", path: "/g/col.sql", isDir: false }, h, d.backend);
    const id = h.list()[0].id;
    h.edit(id, "mine\n");
    d.otherWriter("theirs\n");
    await saveTab(id, h, d.backend);
    d.otherWriter("theirs again\n");
    await saveTab(id, h, d.backend);
    expect(d.content).toBe("theirs again\n");
    expect(h.toasts.map((t) => t.title)).toEqual(["col.sql was not saved", "col.sql was not saved"]);
    expect(h.list()[0].dirty).toBe(true);
  });

  it("saves in turn without a refusal when nothing else writes the file", async () => {
    const d = new Disk("a\n");
    const h = host([]);
    await openFileInTab({ name: "col.sql", path: "/g/col.sql", isDir: false }, h, d.backend);
    const id = h.list()[0].id;
    for (const text of ["b\n", "c\n", "dd\n"]) {
      h.edit(id, text);
      await saveTab(id, h, d.backend);
      expect(d.content).toBe(text);
    }
    expect(h.toasts).toEqual([]);
    expect(h.list()[0].dirty).toBe(false);
  });
});
