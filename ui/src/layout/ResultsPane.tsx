// The results area below the editor and its four tabs.
import * as Tabs from "@radix-ui/react-tabs";

const TABS = ["Results", "Messages", "History", "Terminal"] as const;

export function ResultsPane({ views }: { views: Record<(typeof TABS)[number], React.ReactNode> }) {
  return (
    <Tabs.Root defaultValue="Results" className="flex h-full flex-col" data-testid="results-pane">
      <Tabs.List className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-1.5">
        {TABS.map((t) => (
          <Tabs.Trigger
            key={t}
            value={t}
            className="rounded-md px-2.5 py-1 text-xs text-muted-foreground hover:text-foreground data-[state=active]:bg-accent data-[state=active]:text-foreground"
          >
            {t}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      {TABS.map((t) => (
        <Tabs.Content
          key={t}
          value={t}
          forceMount={t === "Terminal" ? true : undefined}
          className={`min-h-0 flex-1 data-[state=inactive]:hidden ${t === "Terminal" ? "overflow-hidden p-2" : "overflow-auto"}`}
        >
          {views[t]}
        </Tabs.Content>
      ))}
    </Tabs.Root>
  );
}
