// The page's one history store, and the hook through which views follow it.
import { useEffect, useSyncExternalStore } from "react";
import { send } from "../lib/commands";
import { HistoryStore } from "./history";

export const historyStore = new HistoryStore(send);

/** Follows the store; asks for the list once when first used. */
export function useHistory() {
  const snap = useSyncExternalStore(historyStore.subscribe, historyStore.snapshot);
  useEffect(() => void historyStore.start(), []);
  return snap;
}
