// The strip above the query toolbar that offers to load the active connection's table catalog.
import { Database, Loader2 } from "lucide-react";
import { Tip } from "../lib/Tip";
import type { Connection, ConnectionStatus } from "./types";

export interface BannerCatalog {
  known: boolean;
  applicable: boolean;
  hasMetadata: boolean;
  offerDismissed: boolean;
  loadingFor: string | null;
  error: string | null;
  load(connectionId: string): Promise<unknown>;
  dismissOffer(): void;
}

export function MetadataBanner({ active, status, catalog }: { active: Connection | null; status: ConnectionStatus; catalog: BannerCatalog }) {
  if (!active || status.kind !== "connected" || !catalog.known || !catalog.applicable || catalog.hasMetadata || catalog.offerDismissed)
    return null;
  const loading = catalog.loadingFor === active.id;
  const tail =
    active.kind === "atp"
      ? `One query over the ${active.atpSchema || "connection's"} schema.`
      : "One query, about 23,000 table names — a few seconds.";
  const lead = "Query hints need this instance's table catalog. Load it from ";
  // One line: the offer is shortened with an ellipsis and carries its whole text as its title.
  return (
    <div className="flex h-9 shrink-0 items-center gap-2 border-b border-border bg-accent/40 px-3 text-xs" data-testid="metadata-banner">
      <Database className="size-3.5 shrink-0 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate" title={`${lead}${active.nickname}? ${tail}`} data-testid="metadata-banner-text">
        {lead}<strong className="font-semibold">{active.nickname}</strong>? {tail}
      </span>
      {catalog.error && (
        <Tip label={catalog.error}>
          <span className="min-w-0 max-w-[40%] shrink truncate text-destructive">{catalog.error}</span>
        </Tip>
      )}
      <button
        type="button"
        disabled={loading}
        onClick={() => void catalog.load(active.id).catch(() => undefined)}
        className="flex h-6 shrink-0 items-center gap-1 rounded-md bg-foreground/90 px-2 text-background disabled:opacity-60"
      >
        {loading && <Loader2 className="size-3 animate-spin" />}
        {loading ? "Loading metadata…" : "Load metadata"}
      </button>
      <button type="button" disabled={loading} onClick={catalog.dismissOffer} className="h-6 shrink-0 rounded-md px-2 text-muted-foreground hover:bg-accent disabled:opacity-40">
        Not now
      </button>
    </div>
  );
}
