import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTOSAVE_DELAY_MS, SessionAutosave } from "./autosave";
import { sessionRecord, type Tab, type TabList } from "./tabModel";
import type { EditedText, TabText } from "./tabText";

const tab = (id: string, sql: TabText, extra: Partial<Tab> = {}): Tab => ({ id, title: `${id}.sql`, sql, dirty: false, params: [], ...extra });

function setup(initial: Tab[]) {
  let list: TabList = { tabs: initial, activeTabId: initial[0]?.id ?? null };
  const calls: string[] = [];
  const backend = {
    saveTabBuffer: vi.fn(async (id: string, pieces: readonly string[], essential: boolean) => {
      calls.push(`buffer ${id} ${JSON.stringify(pieces.join(""))} ${essential}`);
    }),
    deleteTabBuffer: vi.fn(async (id: string) => {
      calls.push(`delete ${id}`);
    }),
    saveSession: vi.fn(async (s: { tabs: { id: string }[]; activeTabId: string | null }) => {
      calls.push(`session [${s.tabs.map((t) => t.id).join(",")}] ${s.activeTabId}`);
    }),
  };
  const autosave = new SessionAutosave(
    { current: () => list, session: (l) => sessionRecord(l, new Map(), {}, null) },
    backend,
  );
  return { autosave, backend, calls, set: (l: TabList) => (list = l), get: () => list };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("session autosave", () => {
  it("saves once, 800 ms after the last of two quick changes", async () => {
    const { autosave, calls } = setup([tab("a", "x")]);
    autosave.schedule();
    await vi.advanceTimersByTimeAsync(500);
    autosave.schedule();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['buffer a "x" true', "session [a] a"]);
  });

  it("writes a buffer again only when its text changed, and deletes buffers of closed tabs", async () => {
    const s = setup([tab("a", "x", { filePath: "/f/a.sql" }), tab("b", "y", { dirty: true, filePath: "/f/b.sql" })]);
    await s.autosave.flush();
    s.set({ tabs: [tab("a", "x", { filePath: "/f/a.sql", dirty: true }), tab("c", "")], activeTabId: "c" });
    await s.autosave.flush();
    expect(s.calls).toEqual([
      'buffer a "x" false',
      'buffer b "y" true',
      "session [a,b] a",
      'buffer c "" true',
      "delete b",
      "session [a,c] c",
    ]);
  });

  it("writes an edited text again when it reads otherwise, though the tab holds the same object", async () => {
    let pieces = ["x"];
    const edited: EditedText = { read: () => pieces.join(""), pieces: () => pieces, bindNames: [] };
    const s = setup([tab("a", edited)]);
    await s.autosave.flush();
    pieces = ["y"];
    await s.autosave.flush();
    await s.autosave.flush();
    expect(s.calls).toEqual(['buffer a "x" true', "session [a] a", 'buffer a "y" true', "session [a] a", "session [a] a"]);
  });

  it("runs saves one after another, and a save sees the list as it is when it starts", async () => {
    const s = setup([tab("a", "1")]);
    let release!: () => void;
    s.backend.saveTabBuffer.mockImplementationOnce(
      (id, pieces, essential) =>
        new Promise<void>((r) => {
          s.calls.push(`buffer ${id} ${JSON.stringify(pieces.join(""))} ${essential}`);
          release = r;
        }),
    );
    const first = s.autosave.flush();
    await vi.advanceTimersByTimeAsync(0);
    // An edit while the first save is still writing.
    s.set({ tabs: [tab("a", "2")], activeTabId: "a" });
    const second = s.autosave.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.calls).toEqual(['buffer a "1" true']);
    release();
    await Promise.all([first, second]);
    expect(s.calls).toEqual(['buffer a "1" true', "session [a] a", 'buffer a "2" true', "session [a] a"]);
  });

  it("a failed save warns, ends at once, and the next save writes what was not recorded", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const s = setup([tab("a", "1"), tab("b", "2")]);
    s.backend.saveTabBuffer.mockImplementationOnce(async () => undefined);
    s.backend.saveTabBuffer.mockImplementationOnce(async () => {
      throw "Failed to write /data/session/b.sql: No space left on device";
    });
    await s.autosave.flush();
    expect(warn).toHaveBeenCalledWith(
      "Couldn't save the session:",
      "Failed to write /data/session/b.sql: No space left on device",
    );
    expect(s.backend.saveSession).not.toHaveBeenCalled();
    await s.autosave.flush();
    expect(s.calls).toEqual(['buffer b "2" true', "session [a,b] a"]);
  });

  it("a failed delete is not asked for again", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const s = setup([tab("a", "1"), tab("b", "2")]);
    await s.autosave.flush();
    s.set({ tabs: [tab("a", "1")], activeTabId: "a" });
    s.backend.deleteTabBuffer.mockRejectedValueOnce("Failed to delete x");
    await s.autosave.flush();
    await s.autosave.flush();
    expect(s.backend.deleteTabBuffer).toHaveBeenCalledTimes(1);
    expect(s.backend.saveSession).toHaveBeenCalledTimes(2);
  });

  it("flush cancels the pending timer", async () => {
    const s = setup([tab("a", "1")]);
    s.autosave.schedule();
    await s.autosave.flush();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(s.backend.saveSession).toHaveBeenCalledTimes(1);
  });

  it("an empty tab list is saved with no active tab", async () => {
    const s = setup([]);
    await s.autosave.flush();
    expect(s.backend.saveSession).toHaveBeenCalledWith({ tabs: [], activeTabId: null, layout: {}, sidebarOpen: null });
  });
});
