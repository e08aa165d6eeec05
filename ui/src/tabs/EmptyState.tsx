import { FileCode2, Plus } from "lucide-react";
import { useState } from "react";

/** Fills the editor panel while no tab is open. */
export function EmptyState({ onNew }: { onNew(): void }) {
  const [pressed, setPressed] = useState(false);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 text-center" data-testid="empty-state">
      <FileCode2 className="size-8 text-muted-foreground" />
      <div className="text-sm font-medium">No open queries</div>
      <div className="text-xs text-muted-foreground">Open a query tab to start writing SQL.</div>
      <button
        type="button"
        onClick={() => {
          setPressed(true);
          setTimeout(() => setPressed(false), 150);
          setTimeout(onNew, 50);
        }}
        className={`mt-1 flex items-center gap-1.5 rounded-md border border-border bg-card px-3 py-1.5 text-xs transition-transform hover:bg-accent ${pressed ? "scale-95" : ""}`}
      >
        <Plus className="size-3.5" /> New query
      </button>
    </div>
  );
}
