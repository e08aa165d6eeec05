// The page's one connection model, and the hook through which views follow it.
import { useEffect, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { listen } from "../bridge";
import { send } from "../lib/commands";
import { ConnectionsModel } from "./model";

export const connectionsModel = new ConnectionsModel({
  invoke: send,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => Date.now(),
  toast: (kind, title, description) => void toast[kind](title, description ? { description } : undefined),
});

/** Re-renders on every change of the model; starts the model once. */
export function useConnections(): ConnectionsModel {
  useSyncExternalStore(connectionsModel.subscribe, connectionsModel.snapshot);
  return connectionsModel;
}

let started = false;
export function useConnectionsStart() {
  useEffect(() => {
    if (started) return;
    started = true;
    connectionsModel.start(listen);
  }, []);
}
