// A scripted back end for the connection model's tests.
import { ConnectionsModel } from "./model";
import type { Connection } from "./types";

export const conn = (id: string, over: Partial<Connection> = {}): Connection => ({
  id, nickname: id.toUpperCase(), baseUrl: "https://x", username: "u", password: "p", authType: "basic", ssoToken: null,
  ssoFetchedAt: null, mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: false, kind: "fusion", atpSchema: "",
  allowInvalidCerts: false, ...over,
});

export type Handler = (args: Record<string, unknown>) => unknown;

/** A back end of command handlers; records every call. A handler that throws fails the command with that value. */
export function fakeBackend(connections: Connection[], handlers: Record<string, Handler> = {}, activeId: string | null = null) {
  const calls: [string, Record<string, unknown>][] = [];
  const toasts: [string, string, string | undefined][] = [];
  const sleeps: number[] = [];
  let active = activeId;
  const base: Record<string, Handler> = {
    list_connections: () => ({ activeId: active, connections }),
    set_active_connection: (a) => void (active = a.id as string),
    report_connection_status: () => null,
  };
  const model = new ConnectionsModel({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const h = handlers[name] ?? base[name];
      if (!h) throw `command ${name} not found`;
      return h(args);
    },
    sleep: async (ms) => void sleeps.push(ms),
    now: () => Date.UTC(2030, 0, 1),
    toast: (kind, title, description) => void toasts.push([kind, title, description]),
  });
  const sent = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { model, calls, toasts, sleeps, sent, reports: () => sent("report_connection_status").map((a) => `${a.connectionId}:${a.status}`) };
}

