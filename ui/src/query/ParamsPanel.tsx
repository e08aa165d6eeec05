// The side panel's parameters of the active tab: one value field per bind name.
import type { PageParam } from "../tabs/params";

export function ParamsPanel({ params, onChange }: { params: PageParam[]; onChange(params: PageParam[]): void }) {
  const chip = "rounded bg-accent px-1.5 py-0.5 font-mono text-[11px]";
  if (params.length === 0)
    return (
      <p className="px-3 py-2 text-xs text-muted-foreground">
        This query doesn't have any <span className={chip}>:parameter</span>
      </p>
    );
  return (
    <div className="space-y-1.5 px-3 py-2" data-testid="params-panel">
      {params.map((p) => (
        <label key={p.id} className="flex items-center gap-2">
          <span className={`${chip} shrink-0`}>:{p.name}</span>
          <input
            value={p.value}
            placeholder="value"
            spellCheck={false}
            onChange={(e) => onChange(params.map((q) => (q.id === p.id ? { ...q, value: e.target.value } : q)))}
            className="h-7 min-w-0 flex-1 rounded-md border border-border bg-background px-2 text-xs outline-none focus:border-foreground/40"
          />
        </label>
      ))}
    </div>
  );
}
