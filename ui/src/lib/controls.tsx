// The page's shared look: status colours, the dialog panel, the two buttons, and the form pieces the dialogs share.
import * as Switch from "@radix-ui/react-switch";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Eye, Info } from "lucide-react";
import { useState, type ReactNode } from "react";
import { EDGE, TOOLTIP_FIT } from "./popup";

export const GREEN = "#5fbf85";
export const AMBER = "#e0a458";
export const panel = "rounded-[14px] border border-border bg-card text-foreground shadow-[0_24px_64px_rgba(0,0,0,0.45)]";
export const primaryButton =
  "flex h-8 items-center gap-1.5 rounded-md bg-foreground px-3 text-xs font-medium text-background disabled:pointer-events-none disabled:opacity-40";
export const plainButton =
  "flex h-8 items-center gap-1.5 rounded-md border border-border px-3 text-xs hover:bg-accent disabled:pointer-events-none disabled:opacity-40";

export function Field({ label, value, onChange, placeholder, note, type = "text", testId }: {
  label: string;
  value: string;
  onChange(v: string): void;
  placeholder?: string;
  note?: string;
  type?: string;
  testId?: string;
}) {
  return (
    <label className="flex flex-col gap-1 text-xs">
      <span className="text-muted-foreground">{label}</span>
      <input
        type={type}
        value={value}
        placeholder={placeholder}
        data-testid={testId}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        className="h-8 rounded-md border border-border bg-background px-2 text-[13px] outline-none focus:border-foreground/40"
      />
      {note && <span className="text-[11px] text-muted-foreground">{note}</span>}
    </label>
  );
}

export function PasswordField({ value, onChange }: { value: string; onChange(v: string): void }) {
  const [shown, setShown] = useState(false);
  return (
    <label className="flex flex-col gap-1 text-xs">
      <span className="text-muted-foreground">Password</span>
      <span className="relative flex">
        <input
          type={shown ? "text" : "password"}
          value={value}
          data-testid="field-password"
          onChange={(e) => onChange(e.target.value)}
          className="h-8 flex-1 rounded-md border border-border bg-background px-2 pr-8 text-[13px] outline-none focus:border-foreground/40"
        />
        <button
          type="button"
          aria-label="Hold to show password"
          onPointerDown={() => setShown(true)}
          onPointerUp={() => setShown(false)}
          onPointerLeave={() => setShown(false)}
          className="absolute right-1 top-1 flex size-6 items-center justify-center text-muted-foreground"
        >
          <Eye className="size-3.5" />
        </button>
      </span>
    </label>
  );
}

export function InfoTip({ label, children, delay = 100 }: { label: string; children: ReactNode; delay?: number }) {
  return (
    <Tooltip.Root delayDuration={delay}>
      <Tooltip.Trigger asChild>
        <button type="button" aria-label={label} className="flex size-5 items-center justify-center rounded text-muted-foreground hover:text-foreground" onClick={(e) => e.stopPropagation()}>
          <Info className="size-3.5" />
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          sideOffset={6}
          collisionPadding={EDGE}
          className={`z-[60] max-w-80 space-y-1.5 rounded-md bg-popover px-3 py-2 text-xs text-popover-foreground shadow-md ${TOOLTIP_FIT}`}
        >
          {children}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function SwitchCard({ label, hint, checked, onChange, info, disabled }: {
  label: string;
  hint: string;
  checked: boolean;
  onChange(v: boolean): void;
  info?: boolean;
  disabled?: boolean;
}) {
  return (
    <div className="flex items-center gap-3 rounded-lg border border-border px-3 py-2">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1 text-[13px]">
          {label}
          {info && <InfoTip label={hint}>{hint}</InfoTip>}
        </div>
        {!info && <div className="text-[11px] text-muted-foreground">{hint}</div>}
      </div>
      <Switch.Root
        checked={checked}
        onCheckedChange={onChange}
        disabled={disabled}
        aria-label={label}
        className="relative h-5 w-9 shrink-0 rounded-full bg-accent outline-none disabled:opacity-40 data-[state=checked]:bg-[#5fbf85]"
      >
        <Switch.Thumb className="block size-4 translate-x-0.5 rounded-full bg-white transition-transform data-[state=checked]:translate-x-[18px]" />
      </Switch.Root>
    </div>
  );
}

export function Badge({ color, children }: { color: string; children: ReactNode }) {
  return (
    <span className="rounded px-1.5 py-0.5 text-[10px] font-medium" style={{ color, background: `${color}1f` }}>
      {children}
    </span>
  );
}
