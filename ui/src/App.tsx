// The application view: owns the page-wide state and hands it to the frame.
import * as Tooltip from "@radix-ui/react-tooltip";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Toaster, toast } from "sonner";
import { invoke } from "./bridge";
import { AppLayout } from "./layout/AppLayout";
import { ResultsPane } from "./layout/ResultsPane";
import { McpIndicator } from "./layout/StatusBar";
import { useTheme } from "./layout/theme";
import { useShellLayout } from "./layout/useShellLayout";
import { registerSqlLanguage } from "./sql/language";
import { metadataTables } from "./sql/catalog";
import { SqlEditor, type SqlEditorHandle } from "./sql/SqlEditor";
import { isPlsqlScript, type RunTarget } from "./sql/statements";
import { columnCache, useMetadata, type ActiveConnection } from "./sql/useMetadata";
import { EmptyState } from "./tabs/EmptyState";
import { QueryToolbar } from "./tabs/QueryToolbar";
import { TabBar } from "./tabs/TabBar";
import { restoreWarnings, type RestoredSession } from "./tabs/tabModel";
import { useTabs } from "./tabs/useTabs";

// What completion reads at request time.
const completionState = { connectionId: null as string | null, autoAlias: true };

registerSqlLanguage({
  connectionId: () => completionState.connectionId,
  autoAlias: () => completionState.autoAlias,
  lookups: { columns: (c, t) => columnCache.columns(c, t), tables: metadataTables },
});

const errorToast = (title: string, description: string, action?: { label: string; onClick(): void }) =>
  toast.error(title, { description, action });

export default function App({ restored }: { restored: RestoredSession | null }) {
  const { theme } = useTheme();
  const shell = useShellLayout();
  const tabs = useTabs(restored, useMemo(() => ({ errorToast }), []));
  const [plsqlMode, setPlsqlMode] = useState(false);
  const [note] = useState<string | null>(null);
  const editor = useRef<SqlEditorHandle>(null);

  // The connections model arrives with the connections panel; until then no connection is active.
  const activeConnection: ActiveConnection | null = null;
  const metadata = useMetadata(activeConnection);
  completionState.connectionId = metadata.completionConnection;

  useEffect(() => {
    invoke<{ editor: { autoAlias: boolean } }>("load_settings", {}).then(
      (s) => (completionState.autoAlias = s.editor.autoAlias),
      (e) => console.warn("Couldn't load the editor settings:", e),
    );
  }, []);

  useEffect(() => {
    for (const w of restoreWarnings(restored)) toast.warning(w.title, { description: w.description });
  }, [restored]);

  // Running belongs to the query runner; with no active connection a run is blocked and nothing happens.
  const onRun = useCallback((_target: RunTarget) => {
    if (activeConnection === null) return;
  }, [activeConnection]);

  const active = tabs.activeTab;
  const plsqlAuto = active !== null && isPlsqlScript(active.sql);

  const editorPanel = (
    <>
      <TabBar
        tabs={tabs.tabs}
        activeTabId={tabs.activeTabId}
        runningTabIds={new Set()}
        onSelect={tabs.setActiveTabId}
        onClose={tabs.handleCloseTab}
        onCloseOthers={tabs.handleCloseOthers}
        onCloseToRight={tabs.handleCloseToRight}
        onNew={tabs.handleNewTab}
        connectionsCollapsed={shell.connectionsCollapsed}
        onToggleConnections={() => shell.setConnectionsCollapsed(!shell.connectionsCollapsed)}
      />
      {active ? (
        <>
          <QueryToolbar
            dirty={active.dirty}
            saving={tabs.saving}
            onSave={() => void tabs.saveActiveTab()}
            plsqlMode={plsqlMode}
            plsqlAuto={plsqlAuto}
            onTogglePlsql={() => setPlsqlMode((m) => !m)}
            note={note}
          />
          <div className="min-h-0 flex-1">
            <SqlEditor
              ref={editor}
              value={active.sql}
              onChange={tabs.updateActiveTabSql}
              onRunQuery={onRun}
              plsqlMode={plsqlMode}
              theme={theme}
              tabId={active.id}
              viewStates={tabs.viewStates}
            />
          </div>
        </>
      ) : (
        <EmptyState onNew={tabs.handleNewTab} />
      )}
    </>
  );

  return (
    <Tooltip.Provider delayDuration={400}>
      <AppLayout
        shell={shell}
        sectionViews={{ explorer: null, params: null, mcp: null }}
        editorPanel={editorPanel}
        resultsPanel={
          <ResultsPane
            views={{
              Results: <p className="p-4 text-sm text-muted-foreground">Run a query to see results here.</p>,
              Messages: <p className="p-4 font-mono text-xs text-muted-foreground">Ready.</p>,
              History: null,
              Terminal: null,
            }}
          />
        }
        connectionsPanel={null}
        statusBar={<McpIndicator running={null} />}
      />
      <Toaster position="bottom-right" theme="dark" richColors={false} />
    </Tooltip.Provider>
  );
}
