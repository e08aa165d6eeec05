// The History tab of the results pane: search, scopes, one row per entry, and the entry's context menu.
import * as ContextMenu from "@radix-ui/react-context-menu";
import { CircleAlert, Clock, Pin, PinOff, Search, Trash2 } from "lucide-react";
import { useState } from "react";
import { CONTEXT_MENU_FIT, EDGE } from "../lib/popup";
import { Tip } from "../lib/Tip";
import {
  ageLabel, durationLabel, entryTooltip, filterHistory, oneLineSql, resultLabel, type HistoryEntry, type Scope,
} from "./history";

interface Props {
  entries: HistoryEntry[];
  loading: boolean;
  pageSize: number;
  onOpen(entry: HistoryEntry): void;
  onSetPinned(id: string, pinned: boolean): void;
  onRemove(id: string): void;
  onClear(): void;
}

const SCOPES: [Scope, string][] = [["all", "All"], ["pinned", "Pinned"], ["failed", "Failed"]];

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

export function HistoryView({ entries, loading, pageSize, onOpen, onSetPinned, onRemove, onClear }: Props) {
  const [scope, setScope] = useState<Scope>("all");
  const [search, setSearch] = useState("");
  const [menuEntry, setMenuEntry] = useState<HistoryEntry | null>(null);
  const shown = filterHistory(entries, scope, search);
  const now = Date.now();
  const item = "rounded px-2 py-1.5 outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-accent";

  const entryAt = (target: EventTarget | null) => {
    const row = (target as HTMLElement | null)?.closest?.("[data-entry]") as HTMLElement | null;
    return row ? (entries.find((e) => e.id === row.dataset.entry) ?? null) : null;
  };

  return (
    <div className="flex h-full flex-col" data-testid="history">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-border px-2">
        <label className="flex h-7 min-w-0 flex-1 items-center gap-1.5 rounded-md border border-border px-2 text-xs">
          <Search className="size-3.5 shrink-0 text-muted-foreground" />
          <input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder="Search history"
            className="min-w-0 flex-1 bg-transparent outline-none"
            data-testid="history-search"
          />
        </label>
        <div className="flex rounded-md border border-border p-0.5 text-xs" role="group">
          {SCOPES.map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={scope === value}
              onClick={() => setScope(value)}
              className="rounded px-2 py-0.5 text-muted-foreground aria-pressed:bg-accent aria-pressed:text-foreground"
            >
              {label}
            </button>
          ))}
        </div>
        <Tip label="Clear history (pinned entries are kept)">
          <button
            type="button"
            aria-label="Clear history (pinned entries are kept)"
            onClick={onClear}
            className="flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
          >
            <Trash2 className="size-3.5" />
          </button>
        </Tip>
      </div>
      {shown.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 text-xs text-muted-foreground" data-testid="history-empty">
          <Clock className="size-5" />
          {loading ? "Loading history…" : entries.length > 0 ? "No queries match this search." : "Queries you run appear here."}
        </div>
      ) : (
        <ContextMenu.Root>
          <ContextMenu.Trigger asChild>
            <div className="min-h-0 flex-1 overflow-auto py-1" onContextMenu={(e) => setMenuEntry(entryAt(e.target))}>
              {shown.map((e) => (
                <HistoryRow key={e.id} entry={e} now={now} pageSize={pageSize} onOpen={onOpen} onSetPinned={onSetPinned} />
              ))}
            </div>
          </ContextMenu.Trigger>
          <ContextMenu.Portal>
            <ContextMenu.Content
              collisionPadding={EDGE}
              className={`z-50 min-w-48 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md ${CONTEXT_MENU_FIT}`}
              data-testid="history-menu"
            >
              <ContextMenu.Item className={item} disabled={!menuEntry} onSelect={() => menuEntry && onOpen(menuEntry)}>
                Open in a new tab
              </ContextMenu.Item>
              <ContextMenu.Item className={item} disabled={!menuEntry} onSelect={() => menuEntry && copy(menuEntry.sql)}>
                Copy SQL
              </ContextMenu.Item>
              <ContextMenu.Item className={item} disabled={!menuEntry} onSelect={() => menuEntry && onSetPinned(menuEntry.id, !menuEntry.pinned)}>
                {menuEntry?.pinned ? "Unpin" : "Pin"}
              </ContextMenu.Item>
              {menuEntry?.error != null && (
                <ContextMenu.Item className={item} onSelect={() => copy(menuEntry.error!)}>
                  Copy error message
                </ContextMenu.Item>
              )}
              <ContextMenu.Separator className="my-1 h-px bg-border" />
              <ContextMenu.Item className={`${item} text-destructive`} disabled={!menuEntry} onSelect={() => menuEntry && onRemove(menuEntry.id)}>
                Remove from history
              </ContextMenu.Item>
            </ContextMenu.Content>
          </ContextMenu.Portal>
        </ContextMenu.Root>
      )}
    </div>
  );
}

function HistoryRow({ entry: e, now, pageSize, onOpen, onSetPinned }: {
  entry: HistoryEntry;
  now: number;
  pageSize: number;
  onOpen(entry: HistoryEntry): void;
  onSetPinned(id: string, pinned: boolean): void;
}) {
  const failed = e.error !== null;
  return (
    <div
      role="button"
      tabIndex={0}
      title={entryTooltip(e)}
      data-entry={e.id}
      data-testid="history-row"
      onClick={() => onOpen(e)}
      onKeyDown={(k) => {
        if (k.target !== k.currentTarget || (k.key !== "Enter" && k.key !== " ")) return;
        k.preventDefault();
        onOpen(e);
      }}
      className="group flex h-7 cursor-pointer items-center gap-2 px-2 text-xs outline-none hover:bg-accent/50 focus-visible:bg-accent/50"
    >
      <Tip label={e.pinned ? "Unpin" : "Pin — kept when history is cleared"}>
        <button
          type="button"
          aria-label={e.pinned ? "Unpin" : "Pin"}
          onClick={(c) => {
            c.stopPropagation();
            onSetPinned(e.id, !e.pinned);
          }}
          onKeyDown={(k) => k.stopPropagation()}
          className={`flex size-5 shrink-0 items-center justify-center rounded text-muted-foreground hover:text-foreground ${e.pinned ? "" : "invisible group-hover:visible"}`}
        >
          {e.pinned ? <Pin className="size-3" /> : <PinOff className="size-3" />}
        </button>
      </Tip>
      {failed ? <CircleAlert className="size-3.5 shrink-0 text-destructive" /> : <Clock className="size-3.5 shrink-0 text-muted-foreground" />}
      <span className={`min-w-0 flex-1 truncate font-mono ${failed ? "text-destructive" : ""}`} data-testid="history-sql">
        {oneLineSql(e.sql)}
      </span>
      {e.runs > 1 && (
        <Tip label={`Run ${e.runs} times`}>
          <span className="shrink-0 rounded-full bg-accent px-1.5 text-[10px]">×{e.runs}</span>
        </Tip>
      )}
      <span className="w-24 shrink-0 truncate text-right text-muted-foreground">{e.connectionName}</span>
      <span className={`w-20 shrink-0 text-right ${failed ? "text-destructive" : "text-muted-foreground"}`}>{resultLabel(e, pageSize)}</span>
      <span className="w-16 shrink-0 text-right text-muted-foreground">{durationLabel(e.durationMs)}</span>
      <span className="w-24 shrink-0 text-right text-muted-foreground">{ageLabel(e.ranAt, now)}</span>
    </div>
  );
}
