// The catalog state of the active connection, and the column cache that completion shares.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  loadMetadata, metadataColumns, metadataOverview, metadataStatus, type CatalogPresence, type MetadataStatus,
} from "./catalog";
import { kindSpec } from "../connections/kinds";
import { failureText } from "../lib/failure";
import { ColumnCache } from "./completion";

export interface ActiveConnection {
  id: string;
  kind: string;
}

export const columnCache = new ColumnCache(metadataColumns);

/** The connection completion asks the catalog of: the active one when its kind has a catalog (an unknown kind is Fusion). */
export function completionConnectionOf(active: ActiveConnection | null): string | null {
  return active !== null && kindSpec(active.kind).hasMetadata ? active.id : null;
}

export function useMetadata(active: ActiveConnection | null) {
  const [statuses, setStatuses] = useState<Record<string, MetadataStatus>>({});
  const [overview, setOverview] = useState<CatalogPresence[]>([]);
  const [loadingFor, setLoadingFor] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<Set<string>>(new Set());
  const asked = useRef(new Set<string>());

  const completionConnection = completionConnectionOf(active);
  const applicable = completionConnection !== null;

  const refreshOverview = useCallback(() => {
    metadataOverview().then(setOverview, (e) => console.warn("[metadata] overview:", e));
  }, []);

  useEffect(() => refreshOverview(), [refreshOverview]);

  useEffect(() => {
    if (!completionConnection || asked.current.has(completionConnection)) return;
    asked.current.add(completionConnection);
    metadataStatus(completionConnection).then(
      (s) => setStatuses((m) => ({ ...m, [completionConnection]: s })),
      (e) => setError(failureText(e)),
    );
  }, [completionConnection]);

  const load = useCallback(
    async (connectionId: string) => {
      setLoadingFor(connectionId);
      setError(null);
      try {
        const status = await loadMetadata(connectionId);
        columnCache.dropConnection(connectionId);
        asked.current.add(connectionId);
        setStatuses((m) => ({ ...m, [connectionId]: status }));
        refreshOverview();
        return status;
      } catch (e) {
        setError(failureText(e));
        throw e;
      } finally {
        setLoadingFor(null);
      }
    },
    [refreshOverview],
  );

  const status = completionConnection ? (statuses[completionConnection] ?? null) : null;
  return useMemo(
    () => ({
      completionConnection,
      status,
      hasMetadata: status?.source != null,
      applicable,
      known: status !== null,
      statusFor: (id: string) => statuses[id] ?? null,
      isLoadedFor: (id: string) => overview.some((p) => p.connectionId === id && p.loaded),
      loadingFor,
      error,
      load,
      offerDismissed: active !== null && dismissed.has(active.id),
      dismissOffer: () => active && setDismissed((d) => new Set(d).add(active.id)),
    }),
    [completionConnection, status, applicable, statuses, overview, loadingFor, error, load, active, dismissed],
  );
}
