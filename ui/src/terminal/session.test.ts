import { describe, expect, it } from "vitest";
import { EXITED_HINT, EXITED_LINE, TerminalSession, isPasteKey, decodeBase64, startFailureLine, type Emulator, type TerminalBridge } from "./session";

function fakeEmulator(cols = 80, rows = 24) {
  const writes: (string | Uint8Array)[] = [];
  let onData: ((d: string) => void) | null = null;
  const term: Emulator & { cols: number; rows: number } = {
    cols,
    rows,
    write: (d) => void writes.push(d),
    onData: (h) => {
      onData = h;
      return { dispose: () => void (onData = null) };
    },
  };
  return { term, writes, type: (d: string) => onData?.(d), listening: () => onData !== null };
}

function fakeBridge(answers: Record<string, () => Promise<unknown>> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const bridge: TerminalBridge = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return (answers[name] ?? (() => Promise.resolve(null)))();
    },
    listen: <T,>(event: string, h: (p: T) => void) => {
      handlers.set(event, h as (p: unknown) => void);
      return () => void handlers.delete(event);
    },
  };
  const send = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { bridge, calls, handlers, send };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe("terminal session", () => {
  it("spawns once both events are heard, and writes output as bytes", async () => {
    const { term, writes } = fakeEmulator(100, 30);
    const { bridge, calls, handlers, send } = fakeBridge();
    const session = new TerminalSession(term, bridge);
    session.start();
    expect([...handlers.keys()]).toEqual(["terminal://output", "terminal://exit"]);
    expect(calls).toEqual([["terminal_spawn", { cols: 100, rows: 30 }]]);
    await flush();
    expect(session.status).toBe("running");

    // "€" split across two chunks reaches the emulator as the same bytes, to be joined there.
    send("terminal://output", b64([0x61, 0xe2, 0x82]));
    send("terminal://output", b64([0xac]));
    send("terminal://output", "not base64!");
    expect(writes).toEqual([new Uint8Array([0x61, 0xe2, 0x82]), new Uint8Array([0xac])]);
  });

  it("after the shell exits, the next key starts a new shell at the current size", async () => {
    const { term, writes, type } = fakeEmulator();
    const { bridge, calls, send } = fakeBridge();
    const session = new TerminalSession(term, bridge);
    session.start();
    await flush();
    type("ls\r");
    send("terminal://exit", null);
    expect(writes).toEqual([EXITED_LINE, EXITED_HINT]);
    expect(session.status).toBe("exited");

    term.cols = 120;
    term.rows = 33;
    type("\r");
    type("x");
    await flush();
    expect(calls).toEqual([
      ["terminal_spawn", { cols: 80, rows: 24 }],
      ["terminal_write", { data: "ls\r" }],
      ["terminal_spawn", { cols: 120, rows: 33 }],
      ["terminal_write", { data: "x" }],
    ]);
    expect(session.status).toBe("running");
  });

  it.each([
    ["a failed spawn", { terminal_spawn: () => Promise.reject("spawn failed: No such file or directory (os error 2)") }, false,
      "spawn failed: No such file or directory (os error 2)"],
    ["a failed subscription", {}, true, "no events"],
  ])("shows %s as a red line in the terminal", async (_, answers, listenFails, text) => {
    const { term, writes } = fakeEmulator();
    const { bridge, calls } = fakeBridge(answers);
    if (listenFails) bridge.listen = () => { throw new Error(text); };
    const session = new TerminalSession(term, bridge);
    session.start();
    await flush();
    expect(writes).toEqual([startFailureLine(text)]);
    expect(writes[0]).toBe(`\x1b[31mFailed to start terminal: ${text}\x1b[0m\r\n`);
    expect(session.status).toBe("failed");
    expect(calls.filter(([n]) => n === "terminal_spawn")).toHaveLength(listenFails ? 0 : 1);
  });

  it("sends only real sizes, and nothing once the view is gone", async () => {
    let release!: (v: unknown) => void;
    const { term, writes, listening } = fakeEmulator();
    const { bridge, calls, handlers, send } = fakeBridge({
      terminal_spawn: () => new Promise((_, reject) => (release = reject)),
    });
    const session = new TerminalSession(term, bridge);
    session.start();
    for (const size of [undefined, { cols: 0, rows: 10 }, { cols: 10, rows: 0 }, { cols: NaN, rows: 5 }]) session.resize(size);
    session.resize({ cols: 90, rows: 20 });
    expect(calls.filter(([n]) => n === "terminal_resize")).toEqual([["terminal_resize", { cols: 90, rows: 20 }]]);

    session.dispose();
    expect(handlers.size).toBe(0);
    expect(listening()).toBe(false);
    send("terminal://output", b64([0x41]));
    session.resize({ cols: 10, rows: 10 });
    release("late failure");
    await flush();
    expect(writes).toEqual([]);
    expect(calls.filter(([n]) => n === "terminal_resize")).toHaveLength(1);
  });

  it("drops failures of input and resizing without a word", async () => {
    const { term, writes, type } = fakeEmulator();
    const fail = () => Promise.reject("broken");
    const { bridge } = fakeBridge({ terminal_write: fail, terminal_resize: fail });
    const session = new TerminalSession(term, bridge);
    // An unhandled rejection here would fail the run.
    session.start();
    type("a");
    session.resize({ cols: 5, rows: 5 });
    await flush();
    expect(writes).toEqual([]);
  });
});

describe("decodeBase64", () => {
  it.each([
    ["", []],
    ["AA==", [0]],
    ["4oKs", [0xe2, 0x82, 0xac]],
  ])("%s", (text, bytes) => expect(decodeBase64(text)).toEqual(new Uint8Array(bytes)));
  it("refuses text outside the alphabet", () => expect(decodeBase64("@@@@")).toBeNull());
});

describe("paste key", () => {
  const key = (init: Partial<KeyboardEvent>) => ({ key: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...init });
  it.each([
    [{ key: "v", ctrlKey: true }, true],
    [{ key: "V", ctrlKey: true }, true],
    [{ key: "v", metaKey: true }, true],
    [{ key: "v" }, false],
    [{ key: "c", ctrlKey: true }, false],
    [{ key: "v", ctrlKey: true, altKey: true }, false],
    [{ key: "V", ctrlKey: true, shiftKey: true }, false],
  ])("%o", (init, paste) => expect(isPasteKey(key(init))).toBe(paste));
});
