import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Posted = { handler: string; message: any };

// A stand-in for WebKit's script message handlers: records what the page posts and answers as the shell does.
function installFakeShell(answer: (handler: string, message: any) => unknown) {
  const posted: Posted[] = [];
  const handlers: Record<string, { postMessage(m: unknown): Promise<unknown> }> = {};
  for (const name of ["command", "shell"]) {
    handlers[name] = {
      postMessage: (message: unknown) => {
        posted.push({ handler: name, message });
        return Promise.resolve().then(() => answer(name, message));
      },
    };
  }
  (globalThis as any).webkit = { messageHandlers: handlers };
  return posted;
}

// The function the shell calls to deliver an event.
function shellEmits(name: string, payload: unknown) {
  (globalThis as any).__brindlewickEvent(name, payload);
}

async function freshBridge() {
  vi.resetModules();
  return import("./bridge");
}

afterEach(() => {
  delete (globalThis as any).webkit;
  delete (globalThis as any).__brindlewickEvent;
});

describe("invoke", () => {
  it.each([
    ["a result object", { ok: { paths: [], cut: false } }, { paths: [], cut: false }],
    ["null for a command without a result", { ok: null }, null],
    ["a number", { ok: 3 }, 3],
  ])("resolves with %s", async (_label, envelope, expected) => {
    const posted = installFakeShell(() => envelope);
    const { invoke } = await freshBridge();
    await expect(invoke("clipboard_files", { extra: 1 })).resolves.toEqual(expected);
    expect(posted).toEqual([{ handler: "command", message: { name: "clipboard_files", args: { extra: 1 } } }]);
  });

  it.each([
    ["a message string", "The clipboard has no files on it"],
    ["a tagged failure object", { kind: "io", message: "Permission denied" }],
  ])("rejects with %s exactly as the back end gave it", async (_label, failure) => {
    installFakeShell(() => ({ err: failure }));
    const { invoke } = await freshBridge();
    await expect(invoke("paste_files", { destDir: "/tmp" })).rejects.toEqual(failure);
  });

  it("sends an empty argument object by default", async () => {
    const posted = installFakeShell(() => ({ ok: null }));
    const { invoke } = await freshBridge();
    await invoke("history_list");
    expect(posted[0].message).toEqual({ name: "history_list", args: {} });
  });

  it("rejects instead of throwing when no shell is there", async () => {
    const { invoke } = await freshBridge();
    const p = invoke("load_settings");
    await expect(p).rejects.toThrow("The desktop shell is not available");
  });

  it("rejects an unreadable answer", async () => {
    installFakeShell(() => "garbage");
    const { invoke } = await freshBridge();
    await expect(invoke("load_settings")).rejects.toThrow("unreadable answer");
  });
});

describe("listen", () => {
  it("delivers events by name until unlistened", async () => {
    installFakeShell(() => ({ ok: null }));
    const { listen } = await freshBridge();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = listen("fs://changed", (p) => a.push(p));
    listen("fs://changed", (p) => b.push(p));
    listen("terminal://exit", () => a.push("wrong"));
    shellEmits("fs://changed", ["/x"]);
    stopA();
    stopA();
    shellEmits("fs://changed", ["/y"]);
    shellEmits("mcp://activity", { id: 1 });
    expect(a).toEqual([["/x"]]);
    expect(b).toEqual([["/x"], ["/y"]]);
  });

  it("keeps delivering to other listeners when one throws", async () => {
    const { listen } = await freshBridge();
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    listen("export://progress", () => {
      throw new Error("boom");
    });
    listen("export://progress", (p) => seen.push(p));
    shellEmits("export://progress", { rows: 5, pages: 1 });
    expect(seen).toEqual([{ rows: 5, pages: 1 }]);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });
});

describe("dialogs and the window", () => {
  it("passes dialog options in full and answers the chosen paths", async () => {
    const posted = installFakeShell((_h, m) => ({ ok: m.op === "open_dialog" ? ["/a.sql", "/b.sql"] : null }));
    const { openDialog, saveDialog } = await freshBridge();
    await expect(
      openDialog({ multiple: true, filters: [{ name: "SQL", extensions: ["sql", "txt"] }] }),
    ).resolves.toEqual(["/a.sql", "/b.sql"]);
    await expect(saveDialog({ defaultPath: "/home/u/export.csv" })).resolves.toBeNull();
    expect(posted.map((p) => p.message)).toEqual([
      {
        op: "open_dialog",
        options: {
          title: null,
          directory: false,
          multiple: true,
          defaultPath: null,
          filters: [{ name: "SQL", extensions: ["sql", "txt"] }],
        },
      },
      {
        op: "save_dialog",
        options: { title: null, directory: false, multiple: false, defaultPath: "/home/u/export.csv", filters: [] },
      },
    ]);
    expect(posted.every((p) => p.handler === "shell")).toBe(true);
  });

  it("rejects a dialog the shell refuses", async () => {
    installFakeShell(() => ({ err: "A dialog is already open" }));
    const { openDialog } = await freshBridge();
    await expect(openDialog({ directory: true })).rejects.toBe("A dialog is already open");
  });
});

describe("close requests", () => {
  let ops: any[];
  beforeEach(() => {
    ops = [];
  });

  async function withShell() {
    installFakeShell((handler, m) => {
      if (handler === "shell") ops.push(m);
      return { ok: null };
    });
    return freshBridge();
  }

  it("asks the shell to hold close requests and lets a holding handler destroy the window itself", async () => {
    const bridge = await withShell();
    let finish!: () => void;
    const saved = new Promise<void>((r) => (finish = r));
    await bridge.onCloseRequested(async (req) => {
      req.preventDefault();
      await saved;
      await bridge.destroyWindow();
    });
    expect(ops).toEqual([{ op: "hold_close", hold: true }]);
    shellEmits(bridge.CLOSE_REQUESTED_EVENT, null);
    await new Promise((r) => setTimeout(r, 0));
    expect(ops.map((o) => o.op)).toEqual(["hold_close"]);
    finish();
    await vi.waitFor(() => expect(ops.map((o) => o.op)).toEqual(["hold_close", "window_destroy"]));
  });

  it("destroys the window when no handler holds the request", async () => {
    const bridge = await withShell();
    await bridge.onCloseRequested(() => undefined);
    shellEmits(bridge.CLOSE_REQUESTED_EVENT, null);
    await vi.waitFor(() => expect(ops.map((o) => o.op)).toEqual(["hold_close", "window_destroy"]));
  });

  it("releases the hold when the last handler goes", async () => {
    const bridge = await withShell();
    const stop1 = await bridge.onCloseRequested(() => undefined);
    const stop2 = await bridge.onCloseRequested(() => undefined);
    stop1();
    expect(ops).toEqual([{ op: "hold_close", hold: true }]);
    stop2();
    await vi.waitFor(() =>
      expect(ops).toEqual([
        { op: "hold_close", hold: true },
        { op: "hold_close", hold: false },
      ]),
    );
    shellEmits(bridge.CLOSE_REQUESTED_EVENT, null);
    await new Promise((r) => setTimeout(r, 0));
    expect(ops).toHaveLength(2);
  });
});

describe("commands that carry a whole text", () => {
  type Sent = {
    name: string; lane: string; body: string; args: unknown; piece: Record<string, string>; answer(envelope: unknown): void;
  };

  // The page's own scheme, and a fetch that holds each request until the test answers it.
  function installFakeScheme() {
    const sent: Sent[] = [];
    vi.stubGlobal("location", { protocol: "app:" });
    vi.stubGlobal("fetch", (url: string, init: { method: string; body: string }) => {
      const q = new URL(url, "app://app").searchParams;
      expect(init.method).toBe("POST");
      return new Promise((resolve) =>
        sent.push({
          name: q.get("name")!, lane: q.get("lane")!, body: init.body, args: JSON.parse(q.get("args") ?? "null"),
          piece: Object.fromEntries(["upload", "part", "more"].flatMap((k) => (q.has(k) ? [[k, q.get(k)!]] : []))),
          answer: (envelope) => resolve({ json: () => Promise.resolve(envelope) }),
        }),
      );
    });
    return sent;
  }
  afterEach(() => vi.unstubAllGlobals());
  const settled = () => new Promise((r) => setTimeout(r, 0));

  it("sends the text as the body and the rest as arguments, and reads the shell's envelope", async () => {
    const sent = installFakeScheme();
    const { invoke } = await freshBridge();
    const saved = invoke("write_text_file", { path: "/w/a b?.sql", contents: "select 'é' from dual", encoding: "utf-8" });
    await settled();
    expect(sent.map(({ name, lane, body, args }) => ({ name, lane, body, args }))).toEqual([
      { name: "write_text_file", lane: "file:/w/a b?.sql", body: "select 'é' from dual", args: { path: "/w/a b?.sql", encoding: "utf-8" } },
    ]);
    sent[0].answer({ err: { kind: "io", message: "Permission denied" } });
    await expect(saved).rejects.toEqual({ kind: "io", message: "Permission denied" });
  });

  it("sends a tab's next text only once the one before is answered, failed or not; other tabs do not wait", async () => {
    const sent = installFakeScheme();
    const { invoke } = await freshBridge();
    const a1 = invoke("save_tab_buffer", { id: "a", text: "one", essential: true });
    const a2 = invoke("save_tab_buffer", { id: "a", text: "two", essential: true });
    const b1 = invoke("save_tab_buffer", { id: "b", text: "other", essential: true });
    await settled();
    expect(sent.map((s) => s.body)).toEqual(["one", "other"]);
    sent[0].answer({ err: "Failed to write" });
    await expect(a1).rejects.toBe("Failed to write");
    await settled();
    expect(sent.map((s) => s.body)).toEqual(["one", "other", "two"]);
    sent[2].answer({ ok: null });
    sent[1].answer({ ok: null });
    await expect(a2).resolves.toBeNull();
    await expect(b1).resolves.toBeNull();
  });

  it("sends a long text in pieces, each once the one before is answered, and fails the call with a failed piece", async () => {
    const sent = installFakeScheme();
    const { invoke, PIECE_UNITS } = await freshBridge();
    const parts = ["a".repeat(PIECE_UNITS - 1), "bc", "d".repeat(PIECE_UNITS)];
    const take = async (k: number, envelope: unknown) => {
      await settled();
      expect(sent).toHaveLength(k + 1);
      sent[k].answer(envelope);
    };
    const whole = invoke("write_text_file", { path: "/w/big.sql", contents: parts, encoding: "UTF-8" });
    for (let k = 0; k < 2; k++) await take(k, { ok: null });
    await take(2, { ok: "stamp" });
    await expect(whole).resolves.toBe("stamp");
    const [first, second, last] = sent;
    expect(first.body + second.body + last.body).toBe(parts.join(""));
    expect([first.body.length, second.body.length]).toEqual([PIECE_UNITS, PIECE_UNITS]);
    const upload = first.piece.upload;
    expect([first, second, last].map((s) => [s.lane, s.piece])).toEqual([
      ["file:/w/big.sql", { upload, part: "0", more: "1" }],
      ["file:/w/big.sql", { upload, part: "1", more: "1" }],
      ["file:/w/big.sql", { upload, part: "2" }],
    ]);
    expect([last.name, last.args]).toEqual(["write_text_file", { path: "/w/big.sql", encoding: "UTF-8" }]);

    const failed = invoke("save_tab_buffer", { id: "a", text: ["x".repeat(PIECE_UNITS * 2)], essential: true });
    const next = invoke("save_tab_buffer", { id: "a", text: "short", essential: true });
    await take(3, { err: "No space left on device" });
    await expect(failed).rejects.toBe("No space left on device");
    // Nothing more of the failed text; the lane's next call goes.
    await take(4, { ok: null });
    await expect(next).resolves.toBeNull();
    expect([sent[4].body, sent[4].piece]).toEqual(["short", {}]);
    expect(sent).toHaveLength(5);
  });

  it("gives a text in pieces as one string when it goes as a message", async () => {
    const posted = installFakeShell(() => ({ ok: null }));
    const { invoke } = await freshBridge();
    await invoke("save_tab_buffer", { id: "a", text: ["select ", "1"], essential: true });
    expect(posted[0].message).toEqual({ name: "save_tab_buffer", args: { id: "a", text: "select 1", essential: true } });
  });

  it("posts every other command as a message", async () => {
    installFakeScheme();
    const posted = installFakeShell(() => ({ ok: [] }));
    const { invoke } = await freshBridge();
    await expect(invoke("history_list")).resolves.toEqual([]);
    expect(posted).toHaveLength(1);
  });
});

describe("textPieces", () => {
  const smile = "\u{1F600}"; // two UTF-16 units
  it.each([
    ["an empty text", "", 4, [""]],
    ["a short text", "abc", 4, ["abc"]],
    ["an exact multiple", "abcdefgh", 4, ["abcd", "efgh"]],
    ["a remainder", "abcdefghi", 4, ["abcd", "efgh", "i"]],
    ["a pair at a piece's end", `abc${smile}def`, 4, ["abc", `${smile}de`, "f"]],
    ["a pair at the text's end", `abc${smile}`, 4, ["abc", smile]],
    ["pairs only", smile.repeat(3), 3, [smile, smile, smile]],
    ["a lone high surrogate at the end", "abc\ud83d", 4, ["abc", "\ud83d"]],
    ["small parts put together", ["ab", "c", "", "de", "f"], 4, ["abcd", "ef"]],
    ["a long part between short ones", ["a", "bcdefghij", "k"], 4, ["abcd", "efgh", "ijk"]],
    ["a pair split between parts", ["abc\ud83d", "\ude00de"], 4, ["abc", `${smile}de`]],
    ["no parts", [], 4, [""]],
  ])("splits %s", async (_label, text: string | string[], size, pieces) => {
    const { textPieces } = await freshBridge();
    expect(textPieces(text, size)).toEqual(pieces);
  });

  it("gives pieces whose UTF-8 put together is the text's, from a whole text or from parts", async () => {
    const { textPieces } = await freshBridge();
    const text = `select 'é${smile}';\r\n`.repeat(300);
    const whole = new TextEncoder().encode(text);
    const parts = [...text.matchAll(/.{1,5}/gsu)].map((m) => m[0]);
    for (const [size, given] of [2, 3, 7, 64, 1000].flatMap((n) => [[n, text], [n, parts]] as const)) {
      const pieces = textPieces(given, size);
      expect(pieces.every((p) => p.length > 0 && p.length <= size)).toBe(true);
      const bytes = pieces.map((p) => new TextEncoder().encode(p));
      const joined = new Uint8Array(bytes.reduce((n, b) => n + b.length, 0));
      let at = 0;
      for (const b of bytes) joined.set(b, (at += b.length) - b.length);
      expect(joined).toEqual(whole);
    }
  });
});
