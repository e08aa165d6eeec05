// The row above the editor: the Save button, the PL/SQL switch and the Export button.
import { Braces, Download, Loader2, Save } from "lucide-react";
import type { ReactNode } from "react";
import { Tip } from "../lib/Tip";

interface Props {
  dirty: boolean;
  saving: boolean;
  onSave(): void;
  plsqlMode: boolean;
  plsqlAuto: boolean;
  onTogglePlsql(): void;
  canExport?: boolean;
  onExport?(): void;
  note: string | null;
  /** The Run button, and the run's row count and duration at the right end. */
  run?: ReactNode;
  summary?: ReactNode;
  /** The Format split button. */
  format?: ReactNode;
}

const PLSQL_ON =
  "PL/SQL mode: the whole editor text runs as one statement — semicolons are part of it, nothing is split. Click to go back to running the statement under the cursor.";
const PLSQL_AUTO =
  "The cursor stands in a PL/SQL unit (DECLARE / BEGIN / CREATE FUNCTION, PROCEDURE, PACKAGE, TRIGGER or TYPE / WITH FUNCTION), which runs whole, up to its \"/\" line. Click to force PL/SQL mode for any text.";
const PLSQL_OFF =
  "Run the whole editor text as one statement, semicolons included — for WITH FUNCTION scripts. Off: Run executes the selection, or the statement under the cursor.";

const EXPORT_ON = "Export the whole result of the last run to CSV or Excel — all rows, not only the loaded ones.";
const EXPORT_OFF = "Run a query first.";

const button = "flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-xs hover:bg-accent disabled:pointer-events-none disabled:opacity-40";

/**
 * A button's text, shown while the toolbar has room for it; in a narrow toolbar the button keeps its icon and its
 * name (aria-label), so the run status at the right end keeps its place.
 */
export const TOOLBAR_LABEL = "hidden @min-[40rem]:inline";

export function QueryToolbar(p: Props) {
  return (
    <div className="@container flex h-9 shrink-0 items-center gap-1 border-b border-border px-1.5" data-testid="query-toolbar">
      {p.run}
      <Tip label="Save">
        <button type="button" aria-label="Save" className={button} disabled={!p.dirty || p.saving} onClick={p.onSave}>
          {p.saving ? <Loader2 className="size-3.5 animate-spin" /> : <Save className="size-3.5" />}
          <span className={TOOLBAR_LABEL}>Save</span>
        </button>
      </Tip>
      <Tip label={p.plsqlMode ? PLSQL_ON : p.plsqlAuto ? PLSQL_AUTO : PLSQL_OFF}>
        <button type="button" aria-label="PL/SQL" className={`${button} aria-pressed:bg-accent`} aria-pressed={p.plsqlMode} onClick={p.onTogglePlsql}>
          <Braces className={`size-3.5 ${p.plsqlMode || p.plsqlAuto ? "text-foreground" : ""}`} />
          <span className={`${TOOLBAR_LABEL} ${p.plsqlMode || p.plsqlAuto ? "font-semibold text-foreground" : "text-muted-foreground"}`}>PL/SQL</span>
          {p.plsqlAuto && !p.plsqlMode && <span className="text-[10px] text-muted-foreground">auto</span>}
        </button>
      </Tip>
      {p.onExport && (
        <Tip label={p.canExport ? EXPORT_ON : EXPORT_OFF}>
          <span className="shrink-0">
            <button type="button" aria-label="Export" className={button} disabled={!p.canExport} onClick={p.onExport} data-testid="query-export-button">
              <Download className="size-3.5" />
              <span className={TOOLBAR_LABEL}>Export</span>
            </button>
          </span>
        </Tip>
      )}
      {p.format}
      <div className="min-w-0 flex-1" />
      <div className="flex min-w-0 items-center divide-x divide-border" data-testid="toolbar-status">
        {p.note && (
          <Tip label={p.note}>
            <span className="min-w-0 max-w-64 truncate px-2 text-xs text-muted-foreground" data-testid="toolbar-note">{p.note}</span>
          </Tip>
        )}
        {p.summary}
      </div>
    </div>
  );
}
