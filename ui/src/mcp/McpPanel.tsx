// The side panel's MCP section: switch the server on and off, its port, its token, and a prompt for an agent.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { Copy, Eye, EyeOff, Loader2, RefreshCw } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { StatusGlyph } from "../connections/icons";
import { Tip } from "../lib/Tip";
import { agentPrompt, digitsOnly, MASKED_TOKEN, portToSend, statusText, type McpSnapshot } from "./model";

export interface McpActions {
  setEnabled(enabled: boolean): void;
  setPort(port: number): void;
  regenerateToken(): void;
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast.success("Copied");
  } catch {
    // A failed copy shows nothing.
  }
}

/** A short press pulse for a button: true for 150 ms after each press. */
function usePulse(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  return [
    on,
    () => {
      clearTimeout(timer.current);
      setOn(true);
      timer.current = setTimeout(() => setOn(false), 150);
    },
  ];
}

const iconButton =
  "flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground disabled:pointer-events-none disabled:opacity-40";
const heading = "text-[10px] font-medium uppercase tracking-wide text-muted-foreground";

function Field({ children }: { children: ReactNode }) {
  return <div className="flex h-8 items-center gap-1 rounded-md border border-border pl-2 text-xs">{children}</div>;
}

export function McpPanel({ model, actions }: { model: McpSnapshot; actions: McpActions }) {
  const { status, busy, error } = model;
  const [portText, setPortText] = useState(() => (status ? String(status.port) : ""));
  const [showToken, setShowToken] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [addressPulse, pulseAddress] = usePulse();
  const [tokenPulse, pulseToken] = usePulse();
  // Enter commits and the blur that follows must not send the same text again.
  const committed = useRef<string | null>(null);

  const shownPort = portText !== "" ? portText : status ? String(status.port) : "";
  const token = status?.token ?? null;

  const commit = () => {
    if (committed.current === shownPort) return;
    committed.current = shownPort;
    const port = portToSend(shownPort, status);
    if (port !== null) actions.setPort(port);
  };

  return (
    <div className="flex flex-col gap-3 px-3 pb-3 text-xs" data-testid="mcp-panel">
      {error && <p className="wrap-anywhere text-destructive" data-testid="mcp-error">{error}</p>}
      {status?.error && <p className="wrap-anywhere text-destructive" data-testid="mcp-status-error">{status.error}</p>}
      <div className="flex items-center gap-2">
        <StatusGlyph kind={status?.running ? "connected" : "unknown"} />
        <span className="flex-1" data-testid="mcp-status">{statusText(status)}</span>
        <button
          type="button"
          disabled={busy || status === null}
          onClick={() => status && actions.setEnabled(!status.enabled)}
          className={`flex h-7 w-[92px] items-center justify-center gap-1.5 rounded-md text-xs font-medium disabled:pointer-events-none disabled:opacity-40 ${
            status?.enabled ? "border border-border hover:bg-accent" : "bg-foreground text-background hover:opacity-90"
          }`}
          data-testid="mcp-switch"
        >
          {busy && <Loader2 className="size-3.5 animate-spin" />}
          {status?.enabled ? "Turn off" : "Turn on"}
        </button>
      </div>
      <div className="flex flex-col gap-1.5">
        <span className={heading}>Address</span>
        <div className="flex items-center gap-1">
          <Field>
            <span className="text-muted-foreground">http://127.0.0.1:</span>
            <input
              aria-label="Port"
              inputMode="numeric"
              value={shownPort}
              onChange={(e) => {
                committed.current = null;
                setPortText(digitsOnly(e.target.value));
              }}
              onKeyDown={(e) => e.key === "Enter" && commit()}
              onBlur={commit}
              className="w-14 bg-transparent outline-none"
              data-testid="mcp-port"
            />
          </Field>
          <Tip label="Copy address">
            <button
              type="button"
              aria-label="Copy address"
              disabled={status === null}
              onClick={() => {
                pulseAddress();
                if (status) void copyText(`http://127.0.0.1:${status.port}`);
              }}
              className={`${iconButton} transition-transform duration-150 ${addressPulse ? "scale-90" : ""}`}
            >
              <Copy className="size-3.5" />
            </button>
          </Tip>
        </div>
      </div>
      <div className="flex flex-col gap-1.5">
        <span className={heading}>Token</span>
        <div className="flex items-center gap-1">
          <Tip label={token ? "Click to copy" : "Generated when first turned on"}>
            <button
              type="button"
              aria-label="Token, click to copy"
              disabled={!token}
              onClick={() => {
                pulseToken();
                if (token) void copyText(token);
              }}
              className={`h-8 min-w-0 flex-1 truncate rounded-md border border-border px-2 text-left font-mono text-xs transition-transform duration-150 disabled:opacity-60 ${tokenPulse ? "scale-95" : ""}`}
              data-testid="mcp-token"
            >
              {token ? (showToken ? token : MASKED_TOKEN) : ""}
            </button>
          </Tip>
          <button
            type="button"
            aria-label={showToken ? "Hide token" : "Show token"}
            disabled={!token}
            onClick={() => setShowToken((v) => !v)}
            className={iconButton}
          >
            {showToken ? <EyeOff className="size-3.5" /> : <Eye className="size-3.5" />}
          </button>
          <Tip label="Regenerate token">
            <button
              type="button"
              aria-label="Regenerate token"
              disabled={busy || !token}
              onClick={() => setConfirming(true)}
              className={iconButton}
            >
              <RefreshCw className="size-3.5" />
            </button>
          </Tip>
        </div>
      </div>
      <Tip label="Copy prompt">
        <button
          type="button"
          onClick={() => void copyText(agentPrompt(status))}
          className="h-8 w-full rounded-md border border-border text-xs hover:bg-accent"
        >
          Copy prompt for an LLM
        </button>
      </Tip>
      <RegenerateTokenDialog
        open={confirming}
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          setConfirming(false);
          actions.regenerateToken();
        }}
      />
    </div>
  );
}

function RegenerateTokenDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel(): void; onConfirm(): void }) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(o) => !o && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 w-[26rem] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-popover p-5 text-popover-foreground shadow-lg">
          <AlertDialog.Title className="text-sm font-semibold">Regenerate token?</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-xs text-muted-foreground">
            The current token stops working immediately. Every caller using it must be given the new one.
          </AlertDialog.Description>
          <div className="mt-4 flex justify-end gap-2">
            <AlertDialog.Cancel className="h-8 rounded-md border border-border px-3 text-xs hover:bg-accent">Cancel</AlertDialog.Cancel>
            <AlertDialog.Action className="h-8 rounded-md bg-primary px-3 text-xs text-primary-foreground hover:opacity-90" onClick={onConfirm}>
              Regenerate
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
