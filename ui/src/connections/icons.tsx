// The kind icons and the status glyphs.
import type { KindKey } from "./kinds";
import type { StatusKind } from "./types";

export function KindIcon({ kind, className = "size-4" }: { kind: KindKey; className?: string }) {
  const common = { fill: "none", stroke: "currentColor", strokeWidth: 1.35, strokeLinecap: "round" as const };
  return (
    <svg viewBox="0 0 16 16" className={className} aria-hidden="true">
      {kind === "fusion" && (
        <g {...common}>
          <circle cx="6" cy="9.5" r="3.5" />
          <circle cx="10" cy="9.5" r="3.5" />
          <circle cx="8" cy="3" r="1.2" fill="currentColor" stroke="none" />
        </g>
      )}
      {kind === "oic" && (
        <g {...common}>
          <circle cx="3.5" cy="8" r="1.6" fill="currentColor" stroke="none" />
          <path d="M5 8c1.2-2.4 2.8 2.4 4 0" />
          <circle cx="12" cy="8" r="2.5" />
        </g>
      )}
      {kind === "atp" && (
        <g {...common}>
          <rect x="2" y="2" width="12" height="12" rx="2" />
          <circle cx="8" cy="8" r="3" />
          <circle cx="8" cy="8" r="1" fill="currentColor" stroke="none" />
        </g>
      )}
    </svg>
  );
}

const GLYPH_COLOR: Record<StatusKind, string> = {
  unknown: "text-muted-foreground/70",
  checking: "text-muted-foreground",
  connected: "text-emerald-500",
  "needs-login": "text-amber-500",
  "needs-credentials": "text-amber-500",
  error: "text-destructive",
};

export function StatusGlyph({ kind, label }: { kind: StatusKind; label?: string }) {
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true as const };
  return (
    <svg viewBox="0 0 16 16" className={`status-glyph size-3.5 shrink-0 ${GLYPH_COLOR[kind]}`} data-status={kind} {...a11y}>
      {kind === "unknown" && (
        <g fill="currentColor" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round">
          <circle cx="7" cy="9" r="2" stroke="none" />
          <path d="M8.6 7.4 11.5 4.5" fill="none" />
        </g>
      )}
      {kind === "checking" && (
        <g>
          <circle cx="8" cy="8" r="5.5" fill="none" stroke="currentColor" strokeWidth="1.2" opacity="0.6" />
          <circle cx="8" cy="2.5" r="1.6" fill="currentColor" className="status-glyph-spin" />
        </g>
      )}
      {kind === "connected" && (
        <g fill="currentColor">
          <circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" strokeWidth="2" />
          <circle cx="8" cy="8" r="2.5" />
        </g>
      )}
      {kind === "needs-login" && (
        <g fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
          <circle cx="8" cy="8" r="5.5" />
          <path d="M4 12 12 4" />
        </g>
      )}
      {kind === "needs-credentials" && (
        <g>
          <path d="M8 2.5 14 13H2Z" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round" />
          <circle cx="8" cy="10" r="1.2" fill="currentColor" />
        </g>
      )}
      {kind === "error" && (
        <path d="M2 9.5 5 5.5 8 10.5 11 5.5 14 9.5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
      )}
    </svg>
  );
}
