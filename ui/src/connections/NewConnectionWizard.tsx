// The four-step dialog that creates a connection, tests it and sets up its instance.
import * as Dialog from "@radix-ui/react-dialog";
import { Check, CircleX, Loader2, X } from "lucide-react";
import { useEffect, useReducer, useRef, useState } from "react";
import { formComplete } from "./form";
import { KindIcon, StatusGlyph } from "./icons";
import { KINDS, accessibleDescription, kindSpec, rolesOf } from "./kinds";
import type { ConnectionsModel } from "./model";
import { AMBER, Badge, Field, GREEN, PasswordField, SwitchCard, panel, plainButton, primaryButton } from "../lib/controls";
import { AuthChoice, KindAbout } from "./parts";
import { STEPS, canFinish, canLeaveServer, chooseKind, goTo, initialWizard, running, setField, WizardFlow, back } from "./wizard";
import { focusFirstFieldIn, revealIn } from "../lib/focus";

// Within a step, before its text fields: the chosen kind card, then a switch.
const STEP_FIRST = ["[data-testid^=kind-][aria-pressed=true]", "input:not([type=hidden]):not(:disabled)", "[role=switch]:not(:disabled)"];

interface Props {
  open: boolean;
  onClose(): void;
  model: ConnectionsModel;
  loadCatalog(connectionId: string): Promise<{ tableCount: number }>;
}

export function NewConnectionWizard({ open, onClose, model, loadCatalog }: Props) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [flow] = useState(() => new WizardFlow({ model, loadCatalog: (id) => loadCatalog(id), now: Date.now }, render));
  useEffect(() => {
    // Closed, it starts afresh, so that it opens on its first step, which takes the focus as it appears.
    if (open) flow.open(model.activeId);
    else flow.update(initialWizard);
  }, [open, flow, model]);

  const s = flow.state;
  const k = kindSpec(s.form.kind);
  const busy = running(s);
  const stepId = STEPS[s.step].id;
  const set = <K extends keyof typeof s.form>(key: K) => (v: (typeof s.form)[K]) => flow.update((st) => setField(st, key, v));

  const close = (done: boolean) => void flow.close(done, onClose);

  const runningLabel = s.phase.status === "running" ? s.phase.label : null;

  // Each step puts the focus in its first control; the first step's is the dialog's own open focus.
  const content = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const shownStep = useRef<string | null>(null);
  const onStep = open && !s.finished ? stepId : null;
  useEffect(() => {
    const previous = shownStep.current;
    shownStep.current = onStep;
    if (onStep === null || previous === null || previous === onStep || !body.current) return;
    focusFirstFieldIn(body.current, STEP_FIRST);
  }, [onStep]);

  // A run's progress and outcome are brought into view: the status card on step "server", the failure line on the
  // others. When the run ends and the focus went with the button that started it (disabled while it ran), the focus
  // goes to the next action: the test again after a failed test, else the footer's main button when it is enabled.
  const result = useRef<HTMLDivElement>(null);
  const testButton = useRef<HTMLButtonElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  // The test button: in the footer for a password, in the sign-in card for single sign-on.
  const testProps = {
    ref: testButton,
    type: "button" as const,
    className: plainButton,
    disabled: busy || !formComplete(s.form),
    onClick: () => void flow.test(),
  };
  const outcome =
    !open || s.finished ? null
    : s.phase.status === "running" ? `running ${s.phase.label}`
    : s.phase.status === "error" ? "error"
    : s.verified ? "verified"
    : null;
  const lastOutcome = useRef<string | null>(null);
  useEffect(() => {
    const was = lastOutcome.current;
    lastOutcome.current = outcome;
    if (outcome === null || outcome === was) return;
    if (body.current && result.current) revealIn(body.current, result.current);
    if (!was?.startsWith("running") || outcome.startsWith("running")) return;
    const focused = document.activeElement;
    if (focused && focused !== document.body && focused !== content.current) return;
    const next =
      outcome === "error" && onStep === "server" ? testButton.current
      : primary.current && !primary.current.disabled ? primary.current
      : body.current?.querySelector<HTMLButtonElement>("button:not(:disabled)");
    next?.focus();
  }, [outcome, onStep]);

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && close(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          ref={content}
          data-testid="new-connection-wizard"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            focusFirstFieldIn(e.currentTarget as HTMLElement, STEP_FIRST);
          }}
          className={`${panel} fixed left-1/2 top-1/2 z-50 flex h-[min(37rem,calc(100vh-4rem))] w-[560px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col outline-none`}
        >
          <div className="flex items-center px-5 pt-4">
            <Dialog.Title className="flex-1 text-sm font-semibold">New Connection</Dialog.Title>
            <Dialog.Close aria-label="Close" className="flex size-6 items-center justify-center rounded text-muted-foreground hover:bg-accent">
              <X className="size-4" />
            </Dialog.Close>
          </div>
          <Dialog.Description className="sr-only">{accessibleDescription(k)}</Dialog.Description>
          {s.finished ? (
            <Finished nickname={s.finished.nickname} line={finishedLine(s.form.kind, s.tableCount !== null)} onDone={() => close(true)} />
          ) : (
            <>
              <StepBar step={s.step} furthest={s.furthest} onPick={(i) => !busy && flow.update((st) => goTo(st, i))} />
              <div ref={body} tabIndex={-1} className="min-h-0 flex-1 overflow-auto px-5 py-3 outline-none" data-testid="wizard-step">
                {stepId === "kind" && (
                  <div className="space-y-2">
                    <h3 className="text-sm font-medium">What are you connecting to?</h3>
                    {KINDS.map((kind) => (
                      <div
                        key={kind.key}
                        role="button"
                        tabIndex={0}
                        data-testid={`kind-${kind.key}`}
                        aria-pressed={s.form.kind === kind.key}
                        onClick={() => flow.update((st) => chooseKind(st, kind.key))}
                        className="flex cursor-pointer items-start gap-3 rounded-lg border border-border p-3 transition-transform active:scale-[0.98] aria-pressed:border-foreground/50 aria-pressed:bg-accent"
                      >
                        <KindIcon kind={kind.key} className="mt-0.5 size-5" />
                        <div className="min-w-0 flex-1">
                          <div className="text-[13px] font-medium">{kind.label}</div>
                          <div className="text-xs text-muted-foreground">{kind.description}</div>
                        </div>
                        <KindAbout kind={kind} />
                      </div>
                    ))}
                  </div>
                )}
                {stepId === "server" && (
                  <div className="space-y-3">
                    <h3 className="text-sm font-medium">Where, and how do you sign in?</h3>
                    <fieldset className="space-y-2 rounded-lg border border-border p-3">
                      <legend className="px-1 text-xs text-muted-foreground">Connection</legend>
                      <Field label="Nickname" value={s.form.nickname} onChange={set("nickname")} placeholder="Production" testId="field-nickname" />
                      <Field label={k.urlLabel} value={s.form.baseUrl} onChange={set("baseUrl")} placeholder={k.urlPlaceholder} testId="field-url" />
                      {k.needsSchema && (
                        <Field label="Schema" value={s.form.atpSchema} onChange={set("atpSchema")} placeholder="readonly_hr" note="Part of the ORDS endpoint path — not a display label." testId="field-schema" />
                      )}
                    </fieldset>
                    <fieldset className="space-y-2 rounded-lg border border-border p-3">
                      <legend className="px-1 text-xs text-muted-foreground">Authentication</legend>
                      {k.supportsSso && <AuthChoice value={s.form.authType} onChange={set("authType")} />}
                      {s.form.authType === "basic" ? (
                        <>
                          <Field label="Username" value={s.form.username} onChange={set("username")} placeholder="jane.doe@example.com" testId="field-username" />
                          <PasswordField value={s.form.password} onChange={set("password")} />
                        </>
                      ) : (
                        <div className="rounded-lg border border-border p-3 text-xs">
                          <div className="flex items-center gap-2 font-medium">
                            {s.signedIn ? "Signed in" : "Single Sign-On"} <Badge color={AMBER}>optional check</Badge>
                          </div>
                          <p className="my-1.5 text-muted-foreground">
                            {s.signedIn
                              ? "The session works. Sign in again any time to re-check."
                              : "No username or password needed. Sessions expire, so you can skip this and sign in when you first connect."}
                          </p>
                          <button {...testProps}>
                            {s.signedIn ? "Sign in again & test" : "Sign in & test"}
                          </button>
                        </div>
                      )}
                    </fieldset>
                    <div ref={result}>
                      <ServerStatus s={s} runningLabel={runningLabel} />
                    </div>
                  </div>
                )}
                {stepId === "options" && (
                  <div className="space-y-2">
                    <h3 className="text-sm font-medium">Finishing touches</h3>
                    {rolesOf(k).map((r) => (
                      <SwitchCard key={r.field} label={r.label} hint={r.hint} checked={s.form[r.field]} onChange={set(r.field)} />
                    ))}
                    {k.offersInsecureTls && (
                      <SwitchCard
                        label="Trust an unverifiable certificate"
                        hint="For a private-IP ORDS endpoint whose certificate this machine has no chain for. Off means the connection is refused unless the certificate checks out."
                        checked={s.form.allowInvalidCerts}
                        onChange={set("allowInvalidCerts")}
                      />
                    )}
                  </div>
                )}
                {stepId === "review" && <Review flow={flow} />}
                {stepId !== "server" && s.phase.status === "error" && (
                  <div ref={result} className="mt-3 flex items-start gap-1.5 whitespace-pre-wrap text-xs text-destructive" data-testid="wizard-error">
                    <CircleX className="mt-0.5 size-3.5 shrink-0" />
                    {s.phase.message}
                  </div>
                )}
              </div>
              <div className="flex items-center gap-2 border-t border-border px-5 py-3">
                {stepId === "server" && s.form.authType === "basic" && (
                  <button {...testProps}>
                    {busy && <Loader2 className="size-3.5 animate-spin" />}
                    Test Connection
                  </button>
                )}
                <div className="flex-1" />
                {s.step > 0 && (
                  <button type="button" className={plainButton} disabled={busy} onClick={() => flow.update(back)}>
                    Back
                  </button>
                )}
                {stepId === "review" ? (
                  <button ref={primary} type="button" className={primaryButton} disabled={!canFinish(s)} onClick={() => void flow.finish()}>
                    {busy && <Loader2 className="size-3.5 animate-spin" />}
                    {busy && runningLabel ? runningLabel : "Create Connection"}
                  </button>
                ) : (
                  <button
                    ref={primary}
                    type="button"
                    className={primaryButton}
                    disabled={busy || (stepId === "server" && !canLeaveServer(s))}
                    onClick={() => void flow.next()}
                  >
                    {busy && <Loader2 className="size-3.5 animate-spin" />}
                    {busy && runningLabel ? runningLabel : "Next"}
                  </button>
                )}
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function StepBar({ step, furthest, onPick }: { step: number; furthest: number; onPick(i: number): void }) {
  return (
    <ol className="flex items-center gap-2 px-5 pt-3">
      {STEPS.map((st, i) => (
        <li key={st.id} className="flex flex-1 items-center gap-2 last:flex-none">
          <button type="button" disabled={i > furthest} onClick={() => onPick(i)} className="flex items-center gap-1.5 text-xs disabled:opacity-50">
            <span
              className={`flex size-5 items-center justify-center rounded-full border text-[10px] ${i === step ? "border-foreground bg-foreground text-background" : "border-border"}`}
              style={i < step ? { borderColor: GREEN, color: GREEN } : undefined}
            >
              {i < step ? <Check className="size-3" /> : i + 1}
            </span>
            <span className="hidden sm:inline">{st.label}</span>
          </button>
          {i < STEPS.length - 1 && <span className="h-px flex-1" style={{ background: i < step ? GREEN : "var(--border)" }} />}
        </li>
      ))}
    </ol>
  );
}

export function ServerStatus({ s, runningLabel }: { s: WizardFlow["state"]; runningLabel: string | null }) {
  const box = "flex items-start gap-2 rounded-lg border border-border p-3 text-xs";
  if (runningLabel !== null)
    return (
      <div className={box} data-testid="wizard-status">
        <Loader2 className="size-3.5 animate-spin" />
        <div>
          <div className="font-medium">{runningLabel || "Testing…"}</div>
          <div className="text-muted-foreground">This runs against the instance itself.</div>
        </div>
      </div>
    );
  if (s.phase.status === "error")
    return (
      <div className={`${box} border-destructive/50`} data-testid="wizard-status">
        <CircleX className="size-3.5 shrink-0 text-destructive" />
        <div className="min-w-0">
          <div className="font-medium text-destructive">Connection failed</div>
          <div className="whitespace-pre-wrap break-words text-muted-foreground">{s.phase.message}</div>
        </div>
      </div>
    );
  if (s.verified && !s.objectsExist && kindSpec(s.form.kind).hasCatalogObjects)
    return (
      <div className={box} data-testid="wizard-status" data-state="objects-missing">
        <StatusGlyph kind="unknown" />
        <div>
          <div className="font-medium">Credentials accepted — Pelloria objects not installed yet</div>
          <div className="text-muted-foreground">The review step installs them; continue with Next.</div>
        </div>
      </div>
    );
  if (s.verified)
    return (
      <div className={box} style={{ borderColor: GREEN, background: `${GREEN}1f` }} data-testid="wizard-status">
        <StatusGlyph kind="connected" />
        <div>
          <div className="font-medium">Connected</div>
          <div className="text-muted-foreground">Confirmed this session — it won't be checked again until you change something here.</div>
        </div>
      </div>
    );
  return (
    <div className={box} data-testid="wizard-status">
      <StatusGlyph kind="unknown" />
      <div className="text-muted-foreground">{s.form.authType === "sso" ? "Not checked — you can continue without it" : "Not connected yet"}</div>
    </div>
  );
}

function Review({ flow }: { flow: WizardFlow }) {
  const s = flow.state;
  const k = kindSpec(s.form.kind);
  const busy = running(s);
  if (!k.hasCatalogObjects && !k.hasMetadata)
    return (
      <div className="space-y-2">
        <h3 className="text-sm font-medium">Review</h3>
        <div className="rounded-lg p-3 text-xs" style={{ background: `${GREEN}1f`, color: GREEN }}>
          Nothing to install — this connection is ready to use the moment it's saved.
        </div>
      </div>
    );
  const steps: { title: string; badge: [string, string]; button: string; done: boolean; locked: boolean; text: string; go(): void }[] = [];
  if (k.hasCatalogObjects)
    steps.push({
      title: "Create Pelloria objects",
      badge: ["required", AMBER],
      button: "Create",
      done: s.objectsExist,
      locked: false,
      text: s.objectsExist
        ? "Pelloria objects — already on this pod."
        : "Uploads the report and data model into your personal catalog folder. SQL can't run without them.",
      go: () => void flow.createObjects(),
    });
  if (k.hasMetadata) {
    const locked = k.hasCatalogObjects && !s.objectsExist;
    steps.push({
      title: "Load table metadata",
      badge: ["optional", "var(--muted-foreground)"],
      button: "Load",
      done: s.tableCount !== null,
      locked,
      text:
        s.tableCount !== null
          ? `${s.tableCount.toLocaleString()} tables loaded — autocomplete is ready.`
          : locked
            ? "Unlocks once the objects exist — it's read through them."
            : "Shared by every connection to this instance, so you load it once, not per connection.",
      go: () => void flow.loadCatalog(),
    });
  }
  return (
    <div className="space-y-2">
      <h3 className="text-sm font-medium">Set up the instance</h3>
      <ol className="space-y-2">
        {steps.map((st, i) => (
          <li key={st.title} className="flex items-start gap-3 rounded-lg border border-border p-3 text-xs">
            <span className="flex size-5 shrink-0 items-center justify-center rounded-full border border-border text-[10px]" style={st.done ? { borderColor: GREEN, color: GREEN } : undefined}>
              {st.done ? <Check className="size-3" /> : i + 1}
            </span>
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2 font-medium">
                {st.title} <Badge color={st.badge[1]}>{st.badge[0]}</Badge>
              </div>
              <div className="text-muted-foreground">{st.text}</div>
            </div>
            {!st.done && (
              <button type="button" className={plainButton} disabled={busy || st.locked} onClick={st.go}>
                {busy && <Loader2 className="size-3.5 animate-spin" />}
                {st.button}
              </button>
            )}
          </li>
        ))}
      </ol>
    </div>
  );
}

function finishedLine(kind: string, loaded: boolean): string {
  const k = kindSpec(kind);
  if (!k.hasCatalogObjects && !k.hasMetadata) return `${k.label} needs nothing installed on the instance.`;
  if (k.hasCatalogObjects)
    return loaded
      ? "Pelloria objects are installed and metadata is loaded — autocomplete is ready."
      : "Pelloria objects are installed. You can load metadata any time from Edit.";
  return loaded ? "Metadata is loaded — autocomplete is ready." : "No metadata loaded — you can load it any time from Edit.";
}

function Finished({ nickname, line, onDone }: { nickname: string; line: string; onDone(): void }) {
  // "Done" is the default: Enter presses it.
  const done = useRef<HTMLButtonElement>(null);
  useEffect(() => done.current?.focus(), []);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 px-5 py-8 text-center" data-testid="wizard-finished">
      <span className="flex size-10 items-center justify-center rounded-full" style={{ background: `${GREEN}1f`, color: GREEN }}>
        <Check className="size-5" />
      </span>
      <div className="text-sm font-semibold">Connection created</div>
      <div className="text-xs">{nickname} is saved and ready.</div>
      <div className="text-xs text-muted-foreground">{line}</div>
      <button ref={done} type="button" className={`${primaryButton} mt-3`} onClick={onDone}>
        Done
      </button>
    </div>
  );
}
