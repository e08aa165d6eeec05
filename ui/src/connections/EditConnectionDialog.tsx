// The dialog that changes, tests, signs in, sets up or deletes one saved connection.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import { Check, Loader2, RefreshCw, X } from "lucide-react";
import { useEffect, useEffectEvent, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { Tip } from "../lib/Tip";
import type { EditSection } from "./ConnectionsPanel";
import { StatusGlyph } from "./icons";
import { accessibleDescription, kindSpec, rolesOf } from "./kinds";
import type { ConnectionsModel } from "./model";
import { Badge, Field, GREEN, InfoTip, PasswordField, SwitchCard, panel, plainButton, primaryButton } from "../lib/controls";
import { AuthChoice, KindAbout } from "./parts";
import { EditFlow, STAGE_TITLES, busy, setField, type Action } from "./editing";
import { FAILURE_TEXTS, fullStatusText, statusHint } from "./status";
import { tokenState, tokenText } from "./token";
import type { ConnectionInput } from "./types";
import { focusFirstField } from "../lib/focus";

const SECTIONS: { id: EditSection; label: string }[] = [
  { id: "general", label: "General" },
  { id: "auth", label: "Authentication" },
  { id: "instance", label: "Instance" },
];

export interface EditCatalog {
  statusFor(id: string): { tableCount: number } | null;
  load(connectionId: string): Promise<{ tableCount: number }>;
}

interface Props {
  target: { id: string; section: EditSection } | null;
  onClose(): void;
  model: ConnectionsModel;
  catalog: EditCatalog;
}

export function EditConnectionDialog({ target, onClose, model, catalog }: Props) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  // The flow outlives a drawing; it reaches the catalog the dialog was last drawn with.
  const latestCatalog = useRef(catalog);
  latestCatalog.current = catalog;
  const [flow] = useState(
    () =>
      new EditFlow(
        {
          model,
          loadCatalog: (id) => latestCatalog.current.load(id),
          now: Date.now,
          toast: (kind, title, description) => void toast[kind](title, description ? { description } : undefined),
        },
        render,
      ),
  );

  // Only a new target starts afresh: the form keeps its edits while the page draws the dialog again.
  const onTarget = useEffectEvent((t: NonNullable<Props["target"]>) => {
    if (!flow.open(t)) onClose();
  });
  useEffect(() => {
    if (target) onTarget(target);
  }, [target]);

  const st = flow.state;
  const { form, section, failure, action, saving, deleting, refreshing } = st;
  if (!target || !form) return null;
  const id = target.id;
  const k = kindSpec(form.kind);
  const saved = model.find(id);
  const status = model.statusFor(id);
  const isBusy = busy(st);

  const change = <K extends keyof ConnectionInput>(key: K) => (v: ConnectionInput[K]) => flow.update((s) => setField(s, key, v));
  const setSection = (section: EditSection) => flow.update((s) => ({ ...s, section }));

  const installed = action.status === "objects" || status.kind === "connected";
  const missing = status.kind === "error" && status.reason === "objects-missing";
  const tables = catalog.statusFor(id);
  const sso = form.authType === "sso";
  const token = saved ? tokenState(saved) : { state: "none" as const };

  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          data-testid="edit-connection-dialog" onOpenAutoFocus={focusFirstField}
          className={`${panel} fixed left-1/2 top-1/2 z-50 flex h-[min(620px,calc(100vh-6rem))] w-[760px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 overflow-hidden outline-none`}
        >
          <Dialog.Title className="sr-only">Edit Connection</Dialog.Title>
          <Dialog.Description className="sr-only">{accessibleDescription(k)}</Dialog.Description>
          <nav className="flex w-[176px] shrink-0 flex-col gap-1 border-r border-border p-3">
            <div className="mb-2 flex items-center gap-1">
              <Badge color="var(--foreground)">{k.tab}</Badge>
              <KindAbout kind={k} />
            </div>
            {SECTIONS.map((s) => (
              <button
                key={s.id}
                type="button"
                aria-pressed={section === s.id}
                onClick={() => setSection(s.id)}
                className="h-7 rounded-md px-2 text-left text-xs text-muted-foreground hover:bg-accent aria-pressed:bg-accent aria-pressed:text-foreground"
              >
                {s.label}
              </button>
            ))}
            <div className="flex-1" />
            <AlertDialog.Root>
              <AlertDialog.Trigger asChild>
                <button type="button" disabled={isBusy} className="h-7 rounded-md px-2 text-left text-xs text-destructive hover:bg-destructive/10 disabled:opacity-40">
                  {deleting ? "Deleting…" : "Delete connection"}
                </button>
              </AlertDialog.Trigger>
              <AlertDialog.Portal>
                <AlertDialog.Overlay className="fixed inset-0 z-[55] bg-black/40" />
                <AlertDialog.Content className={`${panel} fixed left-1/2 top-1/2 z-[60] w-96 -translate-x-1/2 -translate-y-1/2 p-5`}>
                  <AlertDialog.Title className="text-sm font-semibold">Delete this connection?</AlertDialog.Title>
                  <AlertDialog.Description className="mt-2 text-xs text-muted-foreground">
                    This removes the connection from Brindlewick. It does not delete anything on the target instance.
                  </AlertDialog.Description>
                  <div className="mt-4 flex justify-end gap-2">
                    <AlertDialog.Cancel className={plainButton}>Cancel</AlertDialog.Cancel>
                    <AlertDialog.Action className={`${primaryButton} bg-destructive`} onClick={() => void flow.remove(onClose)}>
                      Yes, delete
                    </AlertDialog.Action>
                  </div>
                </AlertDialog.Content>
              </AlertDialog.Portal>
            </AlertDialog.Root>
          </nav>
          <div className="flex min-w-0 flex-1 flex-col">
            <div className="flex items-center px-5 pt-4">
              <h2 className="flex-1 text-sm font-semibold">{SECTIONS.find((s) => s.id === section)!.label}</h2>
              <Dialog.Close aria-label="Close" className="flex size-6 items-center justify-center rounded text-muted-foreground hover:bg-accent">
                <X className="size-4" />
              </Dialog.Close>
            </div>
            <div className="min-h-0 flex-1 space-y-3 overflow-auto px-5 py-3">
              {section === "general" && (
                <>
                  <Field label="Nickname" value={form.nickname} onChange={change("nickname")} placeholder="Production" />
                  <Field label={k.urlLabel} value={form.baseUrl} onChange={change("baseUrl")} placeholder={k.urlPlaceholder} />
                  {k.needsSchema && (
                    <Field label="Schema" value={form.atpSchema} onChange={change("atpSchema")} note="Part of the ORDS endpoint path — not a display label." />
                  )}
                </>
              )}
              {section === "auth" && (
                <>
                  {k.supportsSso && <AuthChoice value={form.authType} onChange={change("authType")} disabled={isBusy} />}
                  {form.authType === "basic" ? (
                    <>
                      <Field label="Username" value={form.username} onChange={change("username")} placeholder="jane.doe@example.com" testId="field-username" />
                      <PasswordField value={form.password} onChange={change("password")} />
                    </>
                  ) : (
                    <p className="text-xs text-muted-foreground">
                      {k.hasCatalogObjects
                        ? "No username or password needed here. Your username (and so the Pelloria folder path) is discovered when you sign in, not entered upfront. The refresh button next to Save signs in again for a new token: quietly if your identity provider session is still alive, otherwise in a sign-in window."
                        : "No username or password needed here. Signing in opens the Integration Cloud console, and the session cookie it leaves is what every request then carries. The cookie has no readable expiry, so it counts as live until the instance rejects it; when that happens, the refresh button next to Save signs in again."}
                    </p>
                  )}
                </>
              )}
              {section === "instance" && (
                <div className="space-y-2">
                  {k.hasCatalogObjects && (
                    <div className="flex items-center gap-2 rounded-lg border border-border px-3 py-2 text-[13px]">
                      Pelloria objects
                      <InfoTip label="Pelloria objects">
                        The report PelloriaReport.xdo and the data model PelloriaDM.xdm in your personal BI Publisher catalog folder. Create installs what is missing and leaves existing objects in place.
                      </InfoTip>
                      {installed ? (
                        <Badge color={GREEN}>
                          <Check className="mr-0.5 inline size-3" />
                          installed
                        </Badge>
                      ) : missing ? (
                        <Badge color="var(--destructive)">not installed</Badge>
                      ) : null}
                      <div className="flex-1" />
                      <button type="button" className={plainButton} disabled={isBusy} onClick={() => void flow.createObjects()}>
                        {action.status === "running" && action.stage === "creating" ? <Loader2 className="size-3.5 animate-spin" /> : installed ? <RefreshCw className="size-3.5" /> : null}
                        {installed ? "Recreate" : "Create"}
                      </button>
                    </div>
                  )}
                  {k.hasMetadata && (
                    <div className="flex items-center gap-2 rounded-lg border border-border px-3 py-2 text-[13px]">
                      Table metadata
                      <InfoTip label="Table metadata">Table and column names for autocomplete — shared by every connection to this instance.</InfoTip>
                      {tables && <Badge color={GREEN}>{`${tables.tableCount.toLocaleString()} tables`}</Badge>}
                      <div className="flex-1" />
                      <button type="button" className={plainButton} disabled={isBusy} onClick={() => void flow.loadCatalog()}>
                        {action.status === "running" && action.stage === "metadata" && <Loader2 className="size-3.5 animate-spin" />}
                        {tables ? "Reload" : "Load"}
                      </button>
                    </div>
                  )}
                  <hr className="border-border" />
                  {rolesOf(k).map((r) => (
                    <SwitchCard
                      key={r.field}
                      label={r.label}
                      hint={r.hint}
                      info
                      checked={form[r.field]}
                      onChange={change(r.field)}
                      disabled={isBusy}
                    />
                  ))}
                </div>
              )}
              {failure && <p className="text-xs text-destructive" data-testid="edit-failure">{failure}</p>}
              {section !== "instance" && (
                <StatusCard action={action} status={status} sso={sso} tokenLine={tokenText(token)} tokenStateName={token.state} onTest={() => void flow.test()} busy={isBusy} />
              )}
            </div>
            <div className="flex items-center justify-end gap-2 border-t border-border px-5 py-3">
              {sso && (
                <Tip
                  delay={150}
                  label="Signs in again to get a new token. Quiet if your identity provider session is still alive, otherwise a sign-in window opens."
                >
                  <button type="button" className={plainButton} disabled={isBusy} onClick={() => void flow.refreshToken()}>
                    {refreshing ? <Loader2 className="size-3.5 animate-spin" /> : <RefreshCw className="size-3.5" />}
                    Refresh token
                  </button>
                </Tip>
              )}
              <button type="button" className={primaryButton} disabled={isBusy} onClick={() => void flow.save(onClose)}>
                {saving && <Loader2 className="size-3.5 animate-spin" />}
                Save
              </button>
            </div>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function StatusCard({ action, status, sso, tokenLine, tokenStateName, onTest, busy }: {
  action: Action;
  status: ReturnType<ConnectionsModel["statusFor"]>;
  sso: boolean;
  tokenLine: string | null;
  tokenStateName: string;
  onTest(): void;
  busy: boolean;
}) {
  let glyph: React.ReactNode = null;
  let title = "";
  let text: string | null = null;
  let detail: string | null = null;
  let tone: "green" | "red" | "neutral" = "neutral";
  if (action.status === "running") {
    glyph = <StatusGlyph kind="checking" />;
    title = STAGE_TITLES[action.stage];
  } else if (action.status === "error") {
    glyph = <StatusGlyph kind="error" />;
    const [first, ...rest] = action.message.split("\n");
    title = first;
    detail = rest.join("\n") || null;
    tone = "red";
  } else if (action.status === "connected") {
    glyph = <StatusGlyph kind="connected" />;
    title = "Connected";
    text = sso ? tokenLine : "The connection answered the test query.";
    tone = "green";
  } else if (action.status === "objects" || action.status === "metadata") {
    glyph = <Check className="size-3.5" style={{ color: GREEN }} />;
    title = "Done";
    text = action.summary;
    tone = "green";
  } else if (sso && status.kind !== "error" && status.kind !== "checking") {
    if (tokenStateName === "none") [title, text] = ["Not signed in", "Press Refresh token to sign in."];
    else if (tokenStateName === "expired") [title, text] = ["Token expired", "Press Refresh token to sign in again."];
    else if (status.kind === "connected") [title, text, tone] = ["Connected", tokenLine, "green"];
    else [title, text] = ["Signed in", tokenLine];
    glyph = <StatusGlyph kind={status.kind === "connected" ? "connected" : "unknown"} />;
  } else {
    glyph = <StatusGlyph kind={status.kind} />;
    switch (status.kind) {
      case "unknown": [title, text] = ["Not checked", statusHint(status)]; break;
      case "checking": title = "Checking…"; break;
      case "connected": [title, tone] = ["Connected", "green"]; break;
      case "needs-login": [title, text] = ["Needs login", statusHint(status)]; break;
      case "needs-credentials": [title, text] = ["Needs credentials", "Enter your username and password, then test the connection."]; break;
      case "error": [title, detail, tone] = [FAILURE_TEXTS[status.reason].title, status.message, "red"]; break;
    }
  }
  const style = tone === "green" ? { borderColor: GREEN, background: `${GREEN}1f` } : undefined;
  return (
    <div className={`flex items-start gap-2 rounded-lg border p-3 text-xs ${tone === "red" ? "border-destructive/50 bg-destructive/10" : "border-border"}`} style={style} data-testid="edit-status" title={fullStatusText(status)}>
      <span className="mt-0.5">{glyph}</span>
      <div className="min-w-0 flex-1">
        <div className="font-medium">{title}</div>
        {text && <div className="text-muted-foreground">{text}</div>}
        {detail && <div className="truncate font-mono text-[11px] text-muted-foreground" title={detail}>{detail}</div>}
      </div>
      {!sso && (
        <button type="button" className={plainButton} disabled={busy} onClick={onTest}>
          {action.status === "running" && action.stage !== "creating" && action.stage !== "metadata" && <Loader2 className="size-3.5 animate-spin" />}
          Test connection
        </button>
      )}
    </div>
  );
}

