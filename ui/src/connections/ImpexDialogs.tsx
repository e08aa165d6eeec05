// The connection import dialog (preview of a chosen file, then import) and the export dialog (choose connections,
// then a file).
import * as Checkbox from "@radix-ui/react-checkbox";
import * as Dialog from "@radix-ui/react-dialog";
import { Check, CircleCheck, CircleX, CopyMinus, Loader2, Pencil } from "lucide-react";
import { useEffect, useEffectEvent, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { saveDialog } from "../bridge";
import type { Invoke } from "../lib/commands";
import { AMBER, GREEN, panel, plainButton, primaryButton } from "../lib/controls";
import { failureText } from "../lib/failure";
import {
  CONNECTIONS_FILTER, credentialNote, exportButtonLabel, exportFileName, exportToastTitle, groupByKind, importButtonLabel,
  importSummary, importToast, kindLabel, planCounts, type PlannedItem,
} from "./impex";
import type { Connection } from "./types";
import { focusFirstField } from "../lib/focus";

const content = `${panel} fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-6rem)] w-[34rem] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 p-5 outline-none`;

function Failure({ text }: { text: string }) {
  return (
    <p className="flex items-start gap-1.5 text-xs text-destructive" data-testid="impex-failure">
      <CircleX className="mt-px size-3.5 shrink-0" />
      <span className="break-words">{text}</span>
    </p>
  );
}

const OUTCOME_ICON = {
  new: <CircleCheck className="size-4" style={{ color: GREEN }} />,
  renamed: <Pencil className="size-4" style={{ color: AMBER }} />,
  duplicate: <CopyMinus className="size-4 text-muted-foreground" />,
  invalid: <CircleX className="size-4 text-destructive" />,
};

export function ImportConnectionsDialog({ path, onClose, onImported, invoke }: {
  path: string | null;
  onClose(): void;
  onImported(): Promise<unknown>;
  invoke: Invoke;
}) {
  const [plan, setPlan] = useState<PlannedItem[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    setPlan(null);
    setFailure(null);
    setBusy(false);
    if (path === null) return;
    // An answer for a path that is no longer shown is dropped.
    let current = true;
    invoke("preview_connection_import", { path }).then(
      (items) => current && setPlan(items),
      (e) => current && setFailure(failureText(e)),
    );
    return () => {
      current = false;
    };
  }, [path, invoke]);

  const counts = plan ? planCounts(plan) : null;

  const runImport = async () => {
    if (path === null) return;
    setBusy(true);
    try {
      const report = await invoke("import_connections", { path });
      await onImported().catch(() => undefined);
      const { title, description } = importToast(report);
      toast.success(title, description ? { description } : undefined);
      onClose();
    } catch (e) {
      setFailure(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog.Root open={path !== null} onOpenChange={(o) => !o && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content className={content} data-testid="import-connections-dialog" onOpenAutoFocus={focusFirstField}>
          <div>
            <Dialog.Title className="text-sm font-semibold">Import connections</Dialog.Title>
            <Dialog.Description className="mt-1 break-all text-xs text-muted-foreground">{path}</Dialog.Description>
          </div>
          {plan === null && failure === null && (
            <p className="flex items-center gap-2 text-xs text-muted-foreground">
              <Loader2 className="size-3.5 animate-spin" /> Reading the file…
            </p>
          )}
          {failure !== null && <Failure text={failure} />}
          {plan !== null && counts !== null && (
            <>
              <p className="text-xs" data-testid="import-summary">{importSummary(counts)}</p>
              <ul className="min-h-0 flex-1 space-y-1.5 overflow-auto" data-testid="import-plan">
                {plan.map((item, i) => (
                  <li key={i} className="flex gap-2 text-xs" data-outcome={item.outcome}>
                    <span className="mt-0.5 shrink-0">{OUTCOME_ICON[item.outcome] ?? OUTCOME_ICON.invalid}</span>
                    <div className="min-w-0">
                      <div className="break-words">
                        {item.outcome === "invalid" ? item.nickname : item.finalNickname}
                        {item.outcome === "renamed" && <span className="text-muted-foreground"> (was “{item.nickname}”)</span>}
                      </div>
                      <div className="break-all text-muted-foreground">
                        {item.kind !== "" && kindLabel(item.kind)}
                        {item.baseUrl !== "" && ` · ${item.baseUrl}`}
                      </div>
                      {item.reason && (
                        <div className={item.outcome === "invalid" ? "text-destructive" : "text-muted-foreground"}>{item.reason}</div>
                      )}
                    </div>
                  </li>
                ))}
              </ul>
              {counts.add > 0 && <p className="text-xs text-muted-foreground" data-testid="import-note">{credentialNote(plan)}</p>}
            </>
          )}
          <Actions busy={busy} ready={!!counts && counts.add > 0} onClose={onClose} onRun={runImport} testId="import-button">
            {importButtonLabel(counts?.add ?? 0)}
          </Actions>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ExportConnectionsDialog({ connections, open, onClose, invoke }: {
  connections: Connection[];
  open: boolean;
  onClose(): void;
  invoke: Invoke;
}) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Only a new opening starts afresh.
  const onOpening = useEffectEvent(() => {
    setSelected(new Set(connections.map((c) => c.id)));
    setFailure(null);
    setBusy(false);
  });
  useEffect(() => {
    if (open) onOpening();
  }, [open]);

  const chosen = connections.filter((c) => selected.has(c.id));
  const all = chosen.length === connections.length;

  const runExport = async () => {
    const path = await saveDialog({ defaultPath: exportFileName(new Date()), filters: [CONNECTIONS_FILTER] }).catch((e) => {
      setFailure(failureText(e));
      return null;
    });
    if (!path) return;
    setBusy(true);
    try {
      const count = await invoke("export_connections", { ids: chosen.map((c) => c.id), path });
      toast.success(exportToastTitle(count), { description: path });
      onClose();
    } catch (e) {
      setFailure(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (id: string, on: boolean) =>
    setSelected((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content className={content} data-testid="export-connections-dialog" onOpenAutoFocus={focusFirstField}>
          <div>
            <Dialog.Title className="text-sm font-semibold">Export connections</Dialog.Title>
            <Dialog.Description className="mt-1 text-xs text-muted-foreground">
              The file lists where each connection points: its name, type, URL and sign-in method. No passwords, usernames, tokens or MCP settings go in it, so it is safe to send.
            </Dialog.Description>
          </div>
          <div className="min-h-0 flex-1 space-y-3 overflow-auto">
            {groupByKind(connections).map((g) => (
              <section key={g.key}>
                <h3 className="mb-1 text-[10px] font-medium uppercase tracking-wide text-muted-foreground">{g.label}</h3>
                {g.members.map((c) => (
                  <label key={c.id} className="flex items-center gap-2 py-0.5 text-xs">
                    <Checkbox.Root
                      checked={selected.has(c.id)}
                      onCheckedChange={(v) => toggle(c.id, v === true)}
                      className="flex size-4 items-center justify-center rounded border border-border data-[state=checked]:bg-foreground data-[state=checked]:text-background"
                    >
                      <Checkbox.Indicator>
                        <Check className="size-3" />
                      </Checkbox.Indicator>
                    </Checkbox.Root>
                    {c.nickname}
                  </label>
                ))}
              </section>
            ))}
          </div>
          <button
            type="button"
            className="self-start text-xs text-muted-foreground hover:text-foreground"
            onClick={() => setSelected(all ? new Set() : new Set(connections.map((c) => c.id)))}
          >
            {all ? "Select none" : "Select all"}
          </button>
          {failure !== null && <Failure text={failure} />}
          <Actions busy={busy} ready={chosen.length > 0} onClose={onClose} onRun={runExport} testId="export-button">
            {exportButtonLabel(chosen.length)}
          </Actions>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// Cancel, and the button that runs the dialog's action (spinning while it runs).
function Actions(p: { busy: boolean; ready: boolean; onClose(): void; onRun(): Promise<void>; testId: string; children: ReactNode }) {
  return (
    <div className="flex justify-end gap-2">
      <button type="button" className={plainButton} disabled={p.busy} onClick={p.onClose}>
        Cancel
      </button>
      <button type="button" className={primaryButton} disabled={p.busy || !p.ready} onClick={() => void p.onRun()} data-testid={p.testId}>
        {p.busy && <Loader2 className="size-3.5 animate-spin" />}
        {p.children}
      </button>
    </div>
  );
}
