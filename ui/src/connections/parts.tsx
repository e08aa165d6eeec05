// The connection dialogs' own pieces: the choice of sign-in, and what a kind of connection is for.
import { InfoTip } from "../lib/controls";
import type { KindSpec } from "./kinds";

export function KindAbout({ kind }: { kind: KindSpec }) {
  return (
    <InfoTip label={`About ${kind.label}`}>
      <div className="font-medium">{kind.label}</div>
      {kind.about.map((p) => (
        <p key={p}>{p}</p>
      ))}
    </InfoTip>
  );
}

export function AuthChoice({ value, onChange, disabled }: { value: "basic" | "sso"; onChange(v: "basic" | "sso"): void; disabled?: boolean }) {
  const opt = (v: "basic" | "sso", label: string) => (
    <button
      type="button"
      disabled={disabled}
      aria-pressed={value === v}
      onClick={() => onChange(v)}
      className="h-7 flex-1 rounded-md text-xs text-muted-foreground disabled:opacity-40 aria-pressed:bg-accent aria-pressed:text-foreground"
    >
      {label}
    </button>
  );
  return (
    <div className="flex gap-1 rounded-lg border border-border p-0.5">
      {opt("basic", "Username / Password")}
      {opt("sso", "Single Sign-On")}
    </div>
  );
}
