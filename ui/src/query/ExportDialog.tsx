// The Export dialog: the last run's query written to a CSV or XLSX file by the back end, with progress and cancel.
import * as Dialog from "@radix-ui/react-dialog";
import { AlertCircle, CheckCircle2, Download, FolderOpen, Loader2 } from "lucide-react";
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { listen, saveDialog } from "../bridge";
import { invoke } from "../lib/commands";
import { panel, plainButton, primaryButton } from "../lib/controls";
import { failureText } from "../lib/failure";
import {
  digitsOnly,
  hasTopLevelOrderBy,
  localeDelimiter,
  phaseText,
  rowLimit,
  suggestedName,
  withOrderBy,
  type ExportFormat,
  type ExportPhase,
  type ExportProgress,
  type ExportRequest,
} from "./exportModel";
import type { RanQuery } from "./types";

// Decided once, when the page starts.
const startDelimiter = localeDelimiter();

interface Props {
  open: boolean;
  onOpenChange(open: boolean): void;
  query: RanQuery | null;
  /** The active tab's title. */
  title: string;
}

const label = "text-[10px] font-medium uppercase tracking-wide text-muted-foreground";
const control =
  "h-8 rounded-md border border-border bg-background px-2 text-[13px] outline-none focus:border-foreground/40 disabled:opacity-50 aria-invalid:border-destructive";

export function ExportDialog({ open, onOpenChange, query, title }: Props) {
  const [format, setFormat] = useState<ExportFormat>("csv");
  const [delimiter, setDelimiter] = useState<string>(startDelimiter);
  const [limitText, setLimitText] = useState("200000");
  const [addOrderBy, setAddOrderBy] = useState(true);
  const [phase, setPhase] = useState<ExportPhase>({ kind: "idle" });
  const running = phase.kind === "running";
  const runningRef = useRef(false);
  runningRef.current = running;

  const ordered = query ? hasTopLevelOrderBy(query.sql) : false;
  // Only on opening: the fields keep their values between openings.
  const onOpening = useEffectEvent(() => {
    setPhase({ kind: "idle" });
    setAddOrderBy(!ordered);
  });
  useEffect(() => {
    if (open) onOpening();
  }, [open]);

  const limit = rowLimit(limitText);
  const canExport = !running && query !== null && query.connectionId !== "" && limit !== null;

  const startExport = async () => {
    if (!query || !query.connectionId || limit === null || runningRef.current) return;
    const name = suggestedName(title);
    const path = await saveDialog(
      format === "csv"
        ? { defaultPath: `${name}.csv`, filters: [{ name: "CSV", extensions: ["csv"] }] }
        : { defaultPath: `${name}.xlsx`, filters: [{ name: "Excel", extensions: ["xlsx"] }] },
    ).catch(() => null);
    if (!path) return;
    const sql = addOrderBy && !ordered ? withOrderBy(query.sql) : query.sql;
    const request: ExportRequest = { sql, params: query.params, path, format, maxRows: limit };
    if (format === "csv") request.delimiter = delimiter;
    request.connectionId = query.connectionId;
    setPhase({ kind: "running", progress: { rows: 0, pages: 0 } });
    runningRef.current = true;
    const unlisten = listen<ExportProgress>("export://progress", (p) => setPhase({ kind: "running", progress: p }));
    try {
      const result = await invoke("export_query", { request });
      setPhase({ kind: "done", result });
    } catch (e) {
      setPhase({ kind: "error", message: failureText(e) });
    } finally {
      unlisten();
      runningRef.current = false;
    }
  };

  const line = phaseText(phase);
  return (
    <Dialog.Root open={open} onOpenChange={(o) => (o || !runningRef.current) && onOpenChange(o)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          data-testid="export-dialog"
          className={`${panel} fixed left-1/2 top-1/2 z-50 flex w-[480px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 p-5 outline-none`}
        >
          <div className="flex flex-col gap-1">
            <Dialog.Title className="text-sm font-semibold">Export results</Dialog.Title>
            <Dialog.Description className="text-xs text-muted-foreground">
              Runs the query again and writes every row to a file — not only the rows loaded in the grid. Big pages,
              written as they arrive.
            </Dialog.Description>
          </div>

          <div className="grid grid-cols-2 gap-3">
            <label className="flex flex-col gap-1">
              <span className={label}>Format</span>
              <select
                className={control}
                value={format}
                disabled={running}
                data-testid="export-format"
                onChange={(e) => setFormat(e.target.value as ExportFormat)}
              >
                <option value="csv">CSV (Excel-friendly)</option>
                <option value="xlsx">Excel workbook (.xlsx)</option>
              </select>
            </label>
            {format === "csv" ? (
              <label className="flex flex-col gap-1">
                <span className={label}>Delimiter</span>
                <select
                  className={control}
                  value={delimiter}
                  disabled={running}
                  data-testid="export-delimiter"
                  onChange={(e) => setDelimiter(e.target.value)}
                >
                  <option value=";">Semicolon ;</option>
                  <option value=",">Comma ,</option>
                  <option value={"\t"}>Tab</option>
                </select>
              </label>
            ) : (
              <div className="flex flex-col gap-1">
                <span className={label}>Sheet limit</span>
                <span className="flex h-8 items-center text-xs text-muted-foreground">Excel allows 1,048,575 rows.</span>
              </div>
            )}
          </div>

          <label className="flex flex-col gap-1">
            <span className={label}>Row limit</span>
            <input
              className={control}
              inputMode="numeric"
              value={limitText}
              disabled={running}
              aria-invalid={limit === null}
              data-testid="export-row-limit"
              onChange={(e) => setLimitText(digitsOnly(e.target.value))}
            />
            <span className="text-[11px] text-muted-foreground">
              The export stops here even if the query has more rows. Each page of a few thousand rows costs a few seconds.
            </span>
          </label>

          {query && !ordered && (
            <label className="flex gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs">
              <input
                type="checkbox"
                className="mt-0.5"
                checked={addOrderBy}
                disabled={running}
                data-testid="export-order-by"
                onChange={(e) => setAddOrderBy(e.target.checked)}
              />
              <span>
                <span className="font-medium">No ORDER BY in the query.</span> Rows are fetched in pages; without a stable
                order Oracle may repeat or skip rows between pages. Add <span className="font-medium">ORDER BY 1</span> for
                this export (the query in the editor is not changed).
              </span>
            </label>
          )}

          {line !== null && (
            <div
              data-testid="export-phase"
              className={`flex items-start gap-2 text-xs ${phase.kind === "error" ? "text-destructive" : ""}`}
            >
              {phase.kind === "running" && <Loader2 className="mt-0.5 size-3.5 shrink-0 animate-spin" />}
              {phase.kind === "done" && <CheckCircle2 className="mt-0.5 size-3.5 shrink-0 text-[#5fbf85]" />}
              {phase.kind === "error" && <AlertCircle className="mt-0.5 size-3.5 shrink-0" />}
              <div className="min-w-0">
                <div>{line}</div>
                {phase.kind === "done" && (
                  <div className="mt-0.5 break-all text-[11px] text-muted-foreground">{phase.result.path}</div>
                )}
              </div>
            </div>
          )}

          <div className="flex justify-end gap-2">
            {running ? (
              <button type="button" className={plainButton} onClick={() => void invoke("cancel_export").catch(() => undefined)}>
                Cancel export
              </button>
            ) : (
              <button type="button" className={plainButton} onClick={() => onOpenChange(false)}>
                Close
              </button>
            )}
            {phase.kind === "done" && (
              <button
                type="button"
                className={plainButton}
                onClick={() => void invoke("reveal_in_folder", { path: phase.result.path }).catch(() => undefined)}
              >
                <FolderOpen className="size-3.5" />
                Open folder
              </button>
            )}
            <button type="button" className={primaryButton} disabled={!canExport} onClick={() => void startExport()}>
              {running ? <Loader2 className="size-3.5 animate-spin" /> : <Download className="size-3.5" />}
              {phase.kind === "done" ? "Export again" : "Export…"}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
