// The page's view of the local MCP server: the last status it was given and the three commands that change it.
import { commandsOver, type Invoke, type Send } from "../lib/commands";
import { failureText } from "../lib/failure";
import { Store } from "../lib/store";

export interface McpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  token: string | null;
  url: string | null;
  error: string | null;
}

export interface McpSnapshot {
  status: McpStatus | null;
  busy: boolean;
  error: string | null;
}

export const MIN_PORT = 1024;
export const MAX_PORT = 65535;

export class McpModel extends Store<McpSnapshot> {
  // An answer is kept only when no later request has answered already, so a slow status read never hides the
  // answer of a change sent after it.
  private asked = 0;
  private applied = 0;
  private changing = 0;

  private readonly call: Invoke;

  constructor(send: Send) {
    super({ status: null, busy: false, error: null });
    this.call = commandsOver(send);
  }

  private set(patch: Partial<McpSnapshot>) {
    this.publish({ ...this.snap, ...patch });
  }

  private async send(request: () => Promise<McpStatus>, change: boolean): Promise<void> {
    const mine = ++this.asked;
    if (change) this.set({ busy: ++this.changing > 0 });
    try {
      const status = await request();
      if (mine > this.applied) {
        this.applied = mine;
        this.set({ status, error: null });
      }
    } catch (e) {
      if (mine > this.applied) this.set({ error: failureText(e) });
    } finally {
      if (change) this.set({ busy: --this.changing > 0 });
    }
  }

  /** Asks for the server's status (at start, and again whenever the window gains focus). */
  refresh = () => this.send(() => this.call("mcp_status"), false);
  setEnabled = (enabled: boolean) => this.send(() => this.call("mcp_set_enabled", { enabled }), true);
  setPort = (port: number) => this.send(() => this.call("mcp_set_port", { port }), true);
  regenerateToken = () => this.send(() => this.call("mcp_regenerate_token"), true);
}

/** The port a committed field text asks for, or null when nothing is to be sent. */
export function portToSend(text: string, status: McpStatus | null): number | null {
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  if (port < MIN_PORT || port > MAX_PORT) return null;
  if (!status || port === status.port) return null;
  return port;
}

export const digitsOnly = (text: string) => text.replace(/\D/g, "");

export function statusText(status: McpStatus | null): string {
  if (status?.running) return "Listening";
  if (status?.enabled) return "Not running";
  return "Off";
}

export function agentPrompt(status: McpStatus | null): string {
  if (!status?.url || !status.token) return "";
  return `There's a Brindlewick server at ${status.url}, bearer token ${status.token}, read GET / to learn it.`;
}

export const MASKED_TOKEN = "•".repeat(20);
