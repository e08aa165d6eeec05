// The page's connection model: the saved list, the active connection, and one status per connection that lives only
// in the page and is reported to the back end on every change.
import { commandsOver, type Invoke, type Send } from "../lib/commands";
import { failureText } from "../lib/failure";
import { Store } from "../lib/store";
import { kindSpec } from "./kinds";
import { deriveStatus, statusFromOutcome, type Outcome } from "./status";
import { needsCredentials, needsLogin } from "./token";
import type {
  Connection, ConnectionInput, ConnectionStatus, ConnectionsView, EnsurePelloriaResult, StatusKind,
} from "./types";

/** A command's failure as the page hands it on: an Error whose message is the back end's text. */
export class CommandError extends Error {}

export interface ModelDeps {
  /** Calls a back-end command; rejects with the failure value as the back end gave it. */
  invoke: Send;
  sleep(ms: number): Promise<void>;
  now(): number;
  toast(kind: "success" | "warning" | "error", title: string, description?: string): void;
}

export interface Bulk {
  done: number;
  total: number;
}

export interface ModelState {
  connections: Connection[];
  activeId: string | null;
  loading: boolean;
  statuses: ReadonlyMap<string, ConnectionStatus>;
  bulk: Bulk | null;
}

export interface ConnectAllTally {
  connected: number;
  needLogin: string[];
  needCredentials: string[];
  failed: string[];
  started: number;
}

const OBJECT_RETRIES = 5;
const OBJECT_RETRY_MS = 1500;
const CONNECT_ALL_WORKERS = 3;

const names = (list: string[]) => (list.length > 5 ? `${list.slice(0, 5).join(", ")}, +${list.length - 5} more` : list.join(", "));

/** The toast that ends a "Connect all" run. */
export function connectAllSummary(t: ConnectAllTally, total: number) {
  const notTried = total - t.started;
  let title = `${t.connected} connected`;
  if (t.needLogin.length) title += `, ${t.needLogin.length} need sign-in`;
  if (t.needCredentials.length) title += `, ${t.needCredentials.length} need credentials`;
  if (t.failed.length) title += `, ${t.failed.length} failed`;
  if (notTried) title += `, ${notTried} not tried`;
  const lines: string[] = [];
  if (t.needLogin.length) lines.push(`Need sign-in: ${names(t.needLogin)}`);
  if (t.needCredentials.length) lines.push(`Need credentials: ${names(t.needCredentials)}`);
  if (t.failed.length) lines.push(`Failed: ${names(t.failed)}`);
  const warn = lines.length > 0 || notTried > 0;
  return { kind: warn ? ("warning" as const) : ("success" as const), title, description: warn ? lines.join("\n") : undefined };
}

export class ConnectionsModel extends Store<ModelState> {
  private stopFlag = false;
  private bulkRunning = false;

  constructor(private deps: ModelDeps) {
    super({ connections: [], activeId: null, loading: false, statuses: new Map(), bulk: null });
  }

  private set(patch: Partial<ModelState>) {
    this.publish({ ...this.snap, ...patch });
  }

  get connections() {
    return this.snap.connections;
  }
  get activeId() {
    return this.snap.activeId;
  }
  get activeConnection(): Connection | null {
    return this.find(this.snap.activeId);
  }
  get activeStatus(): ConnectionStatus {
    return this.statusFor(this.snap.activeId);
  }

  find(id: string | null | undefined): Connection | null {
    return id == null ? null : (this.snap.connections.find((c) => c.id === id) ?? null);
  }

  statusFor(id: string | null | undefined): ConnectionStatus {
    const c = this.find(id);
    return deriveStatus(c, c ? this.snap.statuses.get(c.id) : undefined, this.deps.now());
  }

  /** The status map's own entry, without the sign-in and credential rules. */
  entryFor(id: string): ConnectionStatus | undefined {
    return this.snap.statuses.get(id);
  }

  // ---- commands

  private readonly call: Invoke = commandsOver(async (name, args) => {
    try {
      return await this.deps.invoke(name, args);
    } catch (e) {
      throw new CommandError(failureText(e));
    }
  });

  // Without the failure's conversion: a report that fails is dropped.
  private readonly send: Invoke = commandsOver((name, args) => this.deps.invoke(name, args));

  private report(id: string, kind: StatusKind) {
    this.send("report_connection_status", { connectionId: id, status: kind }).catch(() => undefined);
  }

  setStatus(id: string, status: ConnectionStatus) {
    const statuses = new Map(this.snap.statuses);
    statuses.set(id, status);
    this.set({ statuses });
    this.report(id, status.kind);
  }

  resetStatus(id: string) {
    const statuses = new Map(this.snap.statuses);
    statuses.delete(id);
    this.set({ statuses });
    this.report(id, "unknown");
  }

  private takeView(view: ConnectionsView) {
    this.set({ connections: view.connections, activeId: view.activeId });
  }

  async refresh(): Promise<ConnectionsView> {
    this.set({ loading: true });
    try {
      const view = await this.call("list_connections", {});
      this.takeView(view);
      return view;
    } finally {
      this.set({ loading: false });
    }
  }

  /** Reloads the list; a failure leaves the list as it was. Answers whether it worked. */
  async quietReload(): Promise<boolean> {
    try {
      this.takeView(await this.call("list_connections", {}));
      return true;
    } catch {
      return false;
    }
  }

  async create(input: ConnectionInput): Promise<Connection> {
    const hadNoActive = this.snap.activeId === null;
    const created = await this.call("create_connection", { input });
    await this.refresh();
    const saved = this.find(created.id) ?? created;
    if (hadNoActive && !needsLogin(saved, this.deps.now())) void this.probe(created.id).catch(() => undefined);
    return created;
  }

  async update(id: string, input: ConnectionInput): Promise<Connection> {
    const before = this.find(id);
    const updated = await this.call("update_connection", { id, input });
    if (!before || reachChanged(before, input)) this.resetStatus(id);
    await this.refresh();
    return updated;
  }

  async remove(id: string): Promise<void> {
    await this.call("delete_connection", { id });
    this.resetStatus(id);
    await this.refresh();
  }

  async setActive(id: string): Promise<void> {
    await this.call("set_active_connection", { id });
  }

  /** Checks a connection; stores and answers its status. */
  async probe(id: string, options: { silent?: boolean } = {}): Promise<ConnectionStatus> {
    const c = this.find(id);
    if (c && needsCredentials(c)) return { kind: "needs-credentials" };
    if (!options.silent) this.setStatus(id, { kind: "checking" });
    const kind = c?.kind;
    let outcome: Outcome;
    try {
      if (c && kind === "atp") await this.call("check_atp_connection", { connectionId: id });
      else if (c && kind === "oic") await this.call("check_oic_connection", { connectionId: id });
      else await this.call("execute_sql", { sql: "select 1 from dual", params: [], connectionId: id });
      outcome = { ok: true };
    } catch (e) {
      outcome = { ok: false, message: failureText(e) };
    }
    const status = statusFromOutcome(outcome, c?.authType ?? "basic", "probe", kind)!;
    this.setStatus(id, status);
    return status;
  }

  /** Signs a single sign-on connection in: silently first, then in a window. */
  async login(id: string, options: { check?: boolean } = {}): Promise<unknown> {
    let result: unknown;
    try {
      result = await this.call("sso_refresh", { connectionId: id });
    } catch {
      result = await this.call("sso_login", { connectionId: id });
    }
    await this.refresh();
    this.setStatus(id, { kind: "connected" });
    if (options.check ?? true) await this.probe(id, { silent: true });
    return result;
  }

  /** What a click on a connection row does (for a connection that has its credentials). */
  async activate(id: string): Promise<void> {
    const c = this.find(id);
    if (!c) return;
    const loginWithToast = () =>
      this.login(id, { check: true }).then(
        () => undefined,
        (e) => this.deps.toast("error", "SSO login didn't complete", failureText(e)),
      );
    if (!kindSpec(c.kind).runsSql) {
      if (needsLogin(c, this.deps.now())) return loginWithToast();
      if (this.entryFor(id)?.kind !== "connected") void this.probe(id).catch(() => undefined);
      return;
    }
    let fresh: Connection | null;
    try {
      await this.setActive(id);
      await this.refresh();
      fresh = this.find(id);
    } catch {
      return;
    }
    if (!fresh) return;
    if (!needsLogin(fresh, this.deps.now())) {
      if (this.entryFor(id)?.kind !== "connected") void this.probe(id).catch(() => undefined);
      return;
    }
    return loginWithToast();
  }

  /** Installs the Pelloria objects, then checks until the report service finds them. */
  async createObjects(id: string): Promise<EnsurePelloriaResult> {
    const result = await this.call("ensure_pelloria_objects", { connectionId: id });
    const created = result.dm.created || result.report.created;
    let status = await this.probe(id);
    for (let i = 0; created && i < OBJECT_RETRIES; i++) {
      if (status.kind !== "error" || status.reason !== "objects-missing") break;
      await this.deps.sleep(OBJECT_RETRY_MS);
      status = await this.probe(id, { silent: true });
    }
    return result;
  }

  /**
   * A query's outcome on the connection it ran on. The connection is named by the run, not taken as whatever is
   * active when the answer arrives, since the back end trusts "connected" for agent access and token renewal.
   */
  noteQueryOutcome(connectionId: string | null, outcome: Outcome) {
    if (connectionId === null) return;
    const c = this.find(connectionId);
    if (!c) return;
    const status = statusFromOutcome(outcome, c.authType, "query", c.kind);
    if (status) this.setStatus(connectionId, status);
  }

  // ---- "Connect all"

  async connectAll(): Promise<void> {
    if (this.bulkRunning) return;
    this.bulkRunning = true;
    try {
      if (!(await this.quietReload())) return;
      const list = this.snap.connections;
      const total = list.length;
      if (total === 0) return;
      this.stopFlag = false;
      this.set({ bulk: { done: 0, total } });
      const tally: ConnectAllTally = { connected: 0, needLogin: [], needCredentials: [], failed: [], started: 0 };
      let next = 0;
      let done = 0;
      const worker = async () => {
        while (!this.stopFlag && next < total) {
          const c = list[next++];
          tally.started++;
          let outcome: "connected" | "needs-login" | "needs-credentials" | "failed";
          try {
            outcome = await this.connectOne(c);
          } catch {
            outcome = "failed";
          }
          if (outcome === "connected") tally.connected++;
          else if (outcome === "needs-login") tally.needLogin.push(c.nickname);
          else if (outcome === "needs-credentials") tally.needCredentials.push(c.nickname);
          else tally.failed.push(c.nickname);
          done++;
          this.set({ bulk: { done, total } });
        }
      };
      await Promise.all(Array.from({ length: Math.min(CONNECT_ALL_WORKERS, total) }, worker));
      this.set({ bulk: null });
      await this.quietReload();
      const s = connectAllSummary(tally, total);
      this.deps.toast(s.kind, s.title, s.description);
    } finally {
      this.bulkRunning = false;
      if (this.snap.bulk) this.set({ bulk: null });
    }
  }

  stopConnectAll() {
    this.stopFlag = true;
  }

  private async connectOne(c: Connection): Promise<"connected" | "needs-login" | "needs-credentials" | "failed"> {
    if (needsCredentials(c)) return "needs-credentials";
    const signIn = needsLogin(this.find(c.id) ?? c, this.deps.now());
    if (!signIn && this.entryFor(c.id)?.kind === "connected") return "connected";
    if (signIn) {
      this.setStatus(c.id, { kind: "checking" });
      try {
        await this.call("sso_refresh", { connectionId: c.id });
      } catch {
        this.resetStatus(c.id);
        return "needs-login";
      }
      await this.quietReload();
    }
    return (await this.probe(c.id)).kind === "connected" ? "connected" : "failed";
  }

  /** Start-up: the first list and the reload on "connections://changed". */
  start(listen: (event: string, f: () => void) => () => void): () => void {
    this.refresh().catch(() => undefined);
    return listen("connections://changed", () => void this.quietReload());
  }
}

/** Whether an edit changes how the connection is reached, so its status no longer holds. */
export function reachChanged(before: Connection, input: ConnectionInput): boolean {
  return (
    before.baseUrl.trim() !== input.baseUrl.trim() ||
    (before.kind ?? "fusion") !== input.kind ||
    before.authType !== input.authType ||
    (before.atpSchema ?? "") !== input.atpSchema ||
    (before.allowInvalidCerts ?? false) !== input.allowInvalidCerts ||
    (input.authType === "basic" && (before.username !== input.username || before.password !== input.password))
  );
}
