// The edit-connection dialog's state and its actions (test, token refresh, catalog load, objects, save, delete),
// apart from how it is drawn.
import { failureText } from "../lib/failure";
import type { EditSection } from "./ConnectionsPanel";
import { formOf, validationError } from "./form";
import { kindSpec } from "./kinds";
import type { ConnectionsModel, ModelDeps } from "./model";
import { notConnectedText } from "./status";
import { needsLogin } from "./token";
import type { ConnectionInput, EnsurePelloriaResult } from "./types";

export type Stage = "saving" | "activating" | "login" | "creating" | "querying" | "metadata";

export const STAGE_TITLES: Record<Stage, string> = {
  saving: "Saving connection…",
  activating: "Activating…",
  login: "Signing in…",
  creating: "Creating Pelloria objects…",
  querying: "Checking the connection…",
  metadata: "Loading metadata (FND_TABLES)…",
};

export type Action =
  | { status: "idle" }
  | { status: "running"; stage: Stage }
  | { status: "error"; message: string }
  | { status: "connected" }
  | { status: "objects" | "metadata"; summary: string };

export interface EditState {
  id: string | null;
  /** The form as edited; null until the dialog first opens. */
  form: ConnectionInput | null;
  section: EditSection;
  /** Why the form cannot be saved, or why saving or deleting failed. */
  failure: string | null;
  action: Action;
  saving: boolean;
  deleting: boolean;
  refreshing: boolean;
}

const IDLE: Action = { status: "idle" };

export const initialEdit = (): EditState => ({
  id: null, form: null, section: "general", failure: null, action: IDLE, saving: false, deleting: false, refreshing: false,
});

/** A changed field: a finished action's outcome no longer describes the form. */
export function setField<K extends keyof ConnectionInput>(s: EditState, key: K, value: ConnectionInput[K]): EditState {
  return { ...s, form: s.form && { ...s.form, [key]: value }, action: s.action.status === "idle" ? s.action : IDLE };
}

export const busy = (s: EditState) => s.action.status === "running" || s.saving || s.refreshing;

export const objectsSummary = (r: EnsurePelloriaResult) =>
  `PelloriaReport.xdo ${r.report.created ? "created" : "already present"}, PelloriaDM.xdm ${r.dm.created ? "created" : "already present"} — in ${r.folder}.`;

export const metadataSummary = (tableCount: number, nickname: string) =>
  `Loaded ${tableCount.toLocaleString()} tables from ${nickname}. Query hints now use this instance.`;

export interface EditDeps {
  model: Pick<ConnectionsModel, "find" | "update" | "setActive" | "refresh" | "login" | "probe" | "createObjects" | "remove">;
  loadCatalog(connectionId: string): Promise<{ tableCount: number }>;
  now(): number;
  toast: ModelDeps["toast"];
}

/** Runs the dialog's actions against the model; the view reads `state` and re-renders on `onChange`. */
export class EditFlow {
  state: EditState = initialEdit();

  constructor(private deps: EditDeps, private onChange: () => void = () => undefined) {}

  update(f: (s: EditState) => EditState) {
    this.state = f(this.state);
    this.onChange();
  }

  private act(action: Action) {
    this.update((s) => ({ ...s, action }));
  }

  private fail(failure: string | null) {
    this.update((s) => ({ ...s, failure }));
  }

  /** Every opening starts from the saved connection; answers false when it is gone. */
  open(target: { id: string; section: EditSection }): boolean {
    const c = this.deps.model.find(target.id);
    if (!c) return false;
    this.update((s) => ({ ...s, id: target.id, form: formOf(c), section: target.section, failure: null, action: IDLE }));
    return true;
  }

  /** The name the dialog's messages use: the saved one, else the form's. */
  private nickname(id: string, form: ConnectionInput) {
    return this.deps.model.find(id)?.nickname ?? form.nickname;
  }

  // Saves the form, makes the connection active where it runs SQL, and signs in where it must (or is asked to).
  private async saveBeforeAction(id: string, form: ConnectionInput, forceLogin: boolean): Promise<boolean> {
    const invalid = validationError(form);
    if (invalid) {
      this.fail(invalid);
      return false;
    }
    this.fail(null);
    const { model } = this.deps;
    this.act({ status: "running", stage: "saving" });
    await model.update(id, form);
    if (kindSpec(form.kind).runsSql) {
      this.act({ status: "running", stage: "activating" });
      await model.setActive(id);
    }
    await model.refresh();
    const fresh = model.find(id);
    if (form.authType === "sso" && (forceLogin || !fresh || needsLogin(fresh, this.deps.now()))) {
      this.act({ status: "running", stage: "login" });
      await model.login(id, { check: false });
    }
    return true;
  }

  /** Saves, signs in where needed and checks; answers the failure text, or null when connected. */
  async test(forceLogin = false): Promise<string | null> {
    const { id, form } = this.state;
    if (id === null || form === null) return null;
    try {
      if (!(await this.saveBeforeAction(id, form, forceLogin))) return validationError(form);
      this.act({ status: "running", stage: "querying" });
      const s = await this.deps.model.probe(id);
      if (s.kind !== "connected") {
        const message = notConnectedText(s);
        this.act({ status: "error", message });
        return message;
      }
      this.act({ status: "connected" });
      return null;
    } catch (e) {
      const message = failureText(e);
      this.act({ status: "error", message });
      return message;
    }
  }

  /** The test with a new sign-in, told in a toast. */
  async refreshToken(): Promise<void> {
    const { id, form } = this.state;
    if (id === null || form === null) return;
    const nickname = this.nickname(id, form);
    this.update((s) => ({ ...s, refreshing: true }));
    try {
      const failed = await this.test(true);
      if (failed === null) this.deps.toast("success", "Token refreshed", nickname);
      else this.deps.toast("error", "Couldn't refresh the token", failed);
    } finally {
      this.update((s) => ({ ...s, refreshing: false }));
    }
  }

  async loadCatalog(): Promise<void> {
    const { id, form } = this.state;
    if (id === null || form === null) return;
    const nickname = this.nickname(id, form);
    try {
      if (!(await this.saveBeforeAction(id, form, false))) return;
      this.act({ status: "running", stage: "querying" });
      const s = await this.deps.model.probe(id);
      if (s.kind !== "connected") {
        this.act({ status: "error", message: `Can't load metadata — ${notConnectedText(s)}` });
        return;
      }
      this.act({ status: "running", stage: "metadata" });
      const r = await this.deps.loadCatalog(id);
      this.act({ status: "metadata", summary: metadataSummary(r.tableCount, nickname) });
    } catch (e) {
      this.act({ status: "error", message: failureText(e) });
    }
  }

  async createObjects(): Promise<void> {
    const { id, form } = this.state;
    if (id === null || form === null) return;
    try {
      if (!(await this.saveBeforeAction(id, form, false))) return;
      this.act({ status: "running", stage: "creating" });
      this.act({ status: "objects", summary: objectsSummary(await this.deps.model.createObjects(id)) });
    } catch (e) {
      this.act({ status: "error", message: failureText(e) });
    }
  }

  /** Saves the form as it is and closes; a refusal or failure stays in the dialog. */
  async save(closed: () => void): Promise<void> {
    const { id, form } = this.state;
    if (id === null || form === null) return;
    const invalid = validationError(form);
    if (invalid) return this.fail(invalid);
    this.update((s) => ({ ...s, saving: true }));
    try {
      await this.deps.model.update(id, form);
      closed();
    } catch (e) {
      this.fail(failureText(e));
    } finally {
      this.update((s) => ({ ...s, saving: false }));
    }
  }

  async remove(closed: () => void): Promise<void> {
    const { id } = this.state;
    if (id === null) return;
    this.update((s) => ({ ...s, deleting: true }));
    try {
      await this.deps.model.remove(id);
      closed();
    } catch (e) {
      this.fail(failureText(e));
    } finally {
      this.update((s) => ({ ...s, deleting: false }));
    }
  }
}
