// The page's one MCP model, and the hook through which views follow it.
import { useEffect, useSyncExternalStore } from "react";
import { send } from "../lib/commands";
import { McpModel } from "./model";

export const mcpModel = new McpModel(send);

let started = false;

/** Follows the model; the first use asks for the status and asks again whenever the window gains focus. */
export function useMcp() {
  const snap = useSyncExternalStore(mcpModel.subscribe, mcpModel.snapshot);
  useEffect(() => {
    if (started) return;
    started = true;
    void mcpModel.refresh();
    window.addEventListener("focus", () => void mcpModel.refresh());
  }, []);
  return snap;
}
