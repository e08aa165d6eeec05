// The new-connection wizard's state and its steps, apart from how it is drawn.
import { failureText } from "../lib/failure";
import { EMPTY_FORM, formComplete, withKind } from "./form";
import { kindSpec } from "./kinds";
import type { ConnectionsModel } from "./model";
import { notConnectedText } from "./status";
import { needsLogin } from "./token";
import type { Connection, ConnectionInput } from "./types";

export const STEPS = [
  { id: "kind", label: "Kind" },
  { id: "server", label: "Server & Auth" },
  { id: "options", label: "Options" },
  { id: "review", label: "Review" },
] as const;

export type Phase = { status: "idle" } | { status: "running"; label: string } | { status: "error"; message: string };

export interface WizardState {
  form: ConnectionInput;
  savedId: string | null;
  step: number;
  furthest: number;
  phase: Phase;
  signedIn: boolean;
  verified: boolean;
  objectsExist: boolean;
  tableCount: number | null;
  finished: Connection | null;
}

export const initialWizard = (): WizardState => ({
  form: EMPTY_FORM, savedId: null, step: 0, furthest: 0, phase: { status: "idle" }, signedIn: false, verified: false,
  objectsExist: false, tableCount: null, finished: null,
});

const IDLE: Phase = { status: "idle" };

export function setField<K extends keyof ConnectionInput>(s: WizardState, key: K, value: ConnectionInput[K]): WizardState {
  const reach = key === "baseUrl" || key === "kind" || key === "authType";
  return { ...s, form: { ...s.form, [key]: value }, verified: false, phase: IDLE, signedIn: reach ? false : s.signedIn };
}

export function chooseKind(s: WizardState, kind: ConnectionInput["kind"]): WizardState {
  return { ...setField(s, "kind", kind), form: withKind(s.form, kind) };
}

export const running = (s: WizardState) => s.phase.status === "running";

export function goTo(s: WizardState, step: number): WizardState {
  if (step < 0 || step >= STEPS.length || step > s.furthest) return s;
  return { ...s, step, phase: IDLE };
}

export const next = (s: WizardState): WizardState => {
  const step = Math.min(s.step + 1, STEPS.length - 1);
  return { ...s, step, furthest: Math.max(s.furthest, step), phase: IDLE };
};
export const back = (s: WizardState): WizardState => ({ ...s, step: Math.max(0, s.step - 1), phase: IDLE });

/** "Next" on the server step: single sign-on needs a complete form, Username/Password a passed test. */
export function canLeaveServer(s: WizardState): boolean {
  if (running(s)) return false;
  return s.form.authType === "sso" ? formComplete(s.form) : s.verified;
}

/** "Create Connection": nothing running, and the objects in place where the kind needs them. */
export function canFinish(s: WizardState): boolean {
  return !running(s) && (!kindSpec(s.form.kind).hasCatalogObjects || s.objectsExist);
}

export interface WizardDeps {
  model: Pick<ConnectionsModel, "create" | "update" | "remove" | "refresh" | "setActive" | "login" | "probe" | "createObjects" | "find">;
  loadCatalog(connectionId: string): Promise<{ tableCount: number }>;
  now(): number;
}

/** Runs the wizard's steps against the model; the view reads `state` and re-renders on `onChange`. */
export class WizardFlow {
  state: WizardState = initialWizard();
  private previousActive: string | null = null;
  private cancelling: Promise<void> | null = null;

  constructor(private deps: WizardDeps, private onChange: () => void = () => undefined) {}

  update(f: (s: WizardState) => WizardState) {
    this.state = f(this.state);
    this.onChange();
  }

  private phase(phase: Phase) {
    this.update((s) => ({ ...s, phase }));
  }

  /** Every opening starts afresh and remembers which connection was active. */
  open(activeId: string | null) {
    this.previousActive = activeId;
    this.cancelling = null;
    this.update(initialWizard);
  }

  /** Closing the dialog: other than by "Done", the provisional connection goes first; then the dialog closes. */
  async close(done: boolean, closed: () => void): Promise<void> {
    if (!done) await this.cancel();
    closed();
  }

  private async save(): Promise<string> {
    const { model } = this.deps;
    const form = this.state.form;
    let id = this.state.savedId;
    if (id) await model.update(id, form);
    else {
      id = (await model.create(form)).id;
      const savedId = id;
      this.update((s) => ({ ...s, savedId }));
    }
    if (kindSpec(form.kind).runsSql) await model.setActive(id);
    await model.refresh();
    if (form.authType === "sso") {
      const saved = model.find(id);
      const signedIn = !!saved && !needsLogin(saved, this.deps.now());
      this.update((s) => ({ ...s, signedIn }));
    }
    return id;
  }

  private async attempt(work: () => Promise<void>) {
    try {
      await work();
    } catch (e) {
      this.phase({ status: "error", message: failureText(e) });
    }
  }

  test(): Promise<void> {
    const sso = this.state.form.authType === "sso";
    this.update((s) => ({ ...s, verified: false, phase: { status: "running", label: sso ? "Signing in…" : "Testing…" } }));
    return this.attempt(async () => {
      const id = await this.save();
      const saved = this.deps.model.find(id);
      if (sso && (!saved || needsLogin(saved, this.deps.now()))) {
        await this.deps.model.login(id, { check: false });
        this.update((s) => ({ ...s, signedIn: true }));
      }
      this.phase({ status: "running", label: "Checking the connection…" });
      const status = await this.deps.model.probe(id);
      const k = kindSpec(this.state.form.kind);
      if (status.kind === "connected") {
        this.update((s) => ({ ...s, objectsExist: s.objectsExist || k.hasCatalogObjects, phase: IDLE, verified: true }));
      } else if (status.kind === "error" && status.reason === "objects-missing" && k.hasCatalogObjects) {
        // The instance accepted the credentials and only lacks the objects, which the review step installs.
        this.update((s) => ({ ...s, verified: true, objectsExist: false, phase: IDLE }));
      } else {
        this.phase({ status: "error", message: notConnectedText(status) });
      }
    });
  }

  /** "Next" from any step. Answers whether the step changed. */
  async next(): Promise<boolean> {
    const s = this.state;
    if (STEPS[s.step].id === "server") {
      if (!canLeaveServer(s)) return false;
      if (s.form.authType === "sso") {
        this.phase({ status: "running", label: "Saving…" });
        try {
          await this.save();
        } catch (e) {
          this.phase({ status: "error", message: failureText(e) });
          return false;
        }
      }
    } else if (STEPS[s.step].id === "options" && s.savedId) {
      try {
        await this.deps.model.update(s.savedId, s.form);
      } catch (e) {
        this.phase({ status: "error", message: failureText(e) });
        return false;
      }
    }
    this.update(next);
    return true;
  }

  private async ensureSignedIn(id: string) {
    if (this.state.form.authType !== "sso" || this.state.signedIn) return;
    this.phase({ status: "running", label: "Signing in…" });
    await this.deps.model.login(id, { check: false });
    this.update((s) => ({ ...s, signedIn: true }));
  }

  createObjects(): Promise<void> {
    const id = this.state.savedId;
    if (!id) return Promise.resolve();
    return this.attempt(async () => {
      await this.ensureSignedIn(id);
      this.phase({ status: "running", label: "Creating Pelloria objects…" });
      await this.deps.model.createObjects(id);
      this.update((s) => ({ ...s, objectsExist: true, phase: IDLE }));
    });
  }

  loadCatalog(): Promise<void> {
    const id = this.state.savedId;
    if (!id) return Promise.resolve();
    return this.attempt(async () => {
      await this.ensureSignedIn(id);
      this.phase({ status: "running", label: "Loading metadata…" });
      const { tableCount } = await this.deps.loadCatalog(id);
      this.update((s) => ({ ...s, tableCount, phase: IDLE }));
    });
  }

  finish(): Promise<void> {
    const id = this.state.savedId;
    if (!id || !canFinish(this.state)) return Promise.resolve();
    this.phase({ status: "running", label: "Saving…" });
    return this.attempt(async () => {
      const saved = await this.deps.model.update(id, this.state.form);
      await this.deps.model.refresh();
      this.update((s) => ({ ...s, phase: IDLE, finished: saved }));
    });
  }

  /**
   * Closing without "Done": the provisional connection goes, and the connection that was active before the wizard
   * saved its own becomes active again.
   */
  cancel(): Promise<void> {
    this.cancelling ??= this.dropProvisional();
    return this.cancelling;
  }

  private async dropProvisional(): Promise<void> {
    const { savedId, finished } = this.state;
    if (!savedId || finished) return;
    const { model } = this.deps;
    await model.remove(savedId).catch(() => undefined);
    const prev = this.previousActive;
    if (prev && prev !== savedId && model.find(prev)) {
      await model.setActive(prev).then(() => model.refresh()).catch(() => undefined);
    }
  }
}
