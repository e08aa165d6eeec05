import { describe, expect, it } from "vitest";
import { agentPrompt, digitsOnly, McpModel, portToSend, statusText, type McpStatus } from "./model";

const status = (over: Partial<McpStatus> = {}): McpStatus => ({
  enabled: true, running: true, port: 8765, token: "tok", url: "http://127.0.0.1:8765", error: null, ...over,
});

describe("the port commit rule", () => {
  it.each<[string, string, McpStatus | null, number | null]>([
    ["a new port", "8080", status(), 8080],
    ["the status's own port", "8765", status(), null],
    ["below 1024", "80", status(), null],
    ["the lowest", "1024", status(), 1024],
    ["the highest", "65535", status(), 65535],
    ["above 65535", "65536", status(), null],
    ["empty", "", status(), null],
    ["before any status", "8080", null, null],
  ])("%s (%j)", (_, text, s, want) => expect(portToSend(text, s)).toBe(want));

  it.each([["80a80", "8080"], [" 9 0 ", "90"], ["-1", "1"], ["", ""]])("typing %j keeps %j", (typed, kept) =>
    expect(digitsOnly(typed)).toBe(kept),
  );
});

describe("status line and prompt", () => {
  it.each<[McpStatus | null, string]>([
    [null, "Off"],
    [status({ enabled: false, running: false }), "Off"],
    [status({ running: false }), "Not running"],
    [status(), "Listening"],
  ])("%j reads %s", (s, want) => expect(statusText(s)).toBe(want));

  it("the prompt needs both an address and a token", () => {
    expect(agentPrompt(status())).toBe("There's a Brindlewick server at http://127.0.0.1:8765, bearer token tok, read GET / to learn it.");
    expect(agentPrompt(status({ url: null, running: false }))).toBe("");
    expect(agentPrompt(status({ token: null }))).toBe("");
    expect(agentPrompt(null)).toBe("");
  });
});

describe("the MCP model", () => {
  function model() {
    const pending: { name: string; args: Record<string, unknown>; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
    const m = new McpModel((name, args) => new Promise((resolve, reject) => pending.push({ name, args, resolve, reject })));
    return { m, pending };
  }

  it("a change is busy until it answers, stores the answer and clears the error", async () => {
    const { m, pending } = model();
    const first = m.setEnabled(true);
    expect(m.snapshot().busy).toBe(true);
    pending[0].reject("Couldn't save settings");
    await first;
    expect(m.snapshot()).toEqual({ status: null, busy: false, error: "Couldn't save settings" });
    const second = m.setPort(9000);
    expect(pending[1]).toMatchObject({ name: "mcp_set_port", args: { port: 9000 } });
    pending[1].resolve(status({ port: 9000 }));
    await second;
    expect(m.snapshot()).toEqual({ status: status({ port: 9000 }), busy: false, error: null });
  });

  it("a failure leaves the last status shown", async () => {
    const { m, pending } = model();
    const a = m.refresh();
    pending[0].resolve(status());
    await a;
    const b = m.regenerateToken();
    pending[1].reject({ message: "disk full" });
    await b;
    expect(m.snapshot()).toEqual({ status: status(), busy: false, error: "disk full" });
  });

  it("a status read that answers after a later change does not overwrite it", async () => {
    const { m, pending } = model();
    const read = m.refresh();
    const change = m.setEnabled(true);
    pending[1].resolve(status({ running: true }));
    await change;
    pending[0].resolve(status({ enabled: false, running: false }));
    await read;
    expect(m.snapshot().status).toEqual(status({ running: true }));
  });
});
