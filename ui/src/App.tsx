// The application view: owns the page-wide state and hands it to the frame.
import * as Tooltip from "@radix-ui/react-tooltip";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Toaster, toast } from "sonner";
import { invoke } from "./lib/commands";
import { AppLayout } from "./layout/AppLayout";
import { markFirstPaint } from "./layout/firstPaint";
import { ResultsPane } from "./layout/ResultsPane";
import { McpIndicator } from "./layout/StatusBar";
import { useTheme } from "./layout/theme";
import { useShellLayout } from "./layout/useShellLayout";
import { metadataTables } from "./sql/catalog";
import { formatNote } from "./sql/format";
import { settingsStore, useSettings } from "./sql/settings";
import { MONO } from "./lib/fonts";
import type { SqlEditorHandle } from "./sql/SqlEditor";
import type { RunTarget } from "./sql/statements";
import { columnCache, useMetadata, type ActiveConnection } from "./sql/useMetadata";
import type { HistoryEntry } from "./history/history";
import { HistoryView } from "./history/HistoryView";
import { historyStore, useHistory } from "./history/useHistory";
import { McpPanel } from "./mcp/McpPanel";
import { mcpModel, useMcp } from "./mcp/useMcp";
import { EmptyState } from "./tabs/EmptyState";
import { FormatButton } from "./tabs/FormatButton";
import { QueryToolbar } from "./tabs/QueryToolbar";
import { TabBar } from "./tabs/TabBar";
import { restoreWarnings, type RestoredSession } from "./tabs/tabModel";
import { useTabs } from "./tabs/useTabs";
import { newParamId, syncParameters } from "./tabs/params";
import { textOf } from "./tabs/tabText";
import { ConnectionsPanel, type EditSection } from "./connections/ConnectionsPanel";
import { EditConnectionDialog } from "./connections/EditConnectionDialog";
import { ExportConnectionsDialog, ImportConnectionsDialog } from "./connections/ImpexDialogs";
import { MetadataBanner } from "./connections/MetadataBanner";
import { NewConnectionWizard } from "./connections/NewConnectionWizard";
import { useConnections, useConnectionsStart } from "./connections/useConnections";
import { ExportDialog } from "./query/ExportDialog";
import { ParamsPanel } from "./query/ParamsPanel";
import { MessagesView, ResultsView, RunButton, RunSummary } from "./query/ResultsView";
import { runStore, useQueryRunner } from "./query/useQueryRunner";
import { runTargetToSql } from "./sql/statements";
import { TerminalView } from "./terminal/TerminalView";
import { ExplorerPanel } from "./explorer/ExplorerPanel";
import { useFolder } from "./explorer/useFolder";

// What completion reads at request time.
const completionState = { connectionId: null as string | null };

// The editor's code loads after the frame has painted; the SQL language and formatting register as it arrives. Its
// font loads meanwhile, so that the editor lays its text out once, in the right font.
const editorFont = () => document.fonts?.load(`13px ${MONO}`).catch(() => undefined);
const SqlEditor = lazy(() =>
  Promise.all([import("./sql/editorChunk"), editorFont()]).then(([m]) => {
    m.registerSqlLanguage({
      connectionId: () => completionState.connectionId,
      autoAlias: () => settingsStore.editor.autoAlias,
      lookups: { columns: (c, t) => columnCache.columns(c, t), tables: metadataTables },
    });
    m.registerFormatting(() => settingsStore.formatter);
    return { default: m.SqlEditor };
  }),
);

/** The toolbar's note: gone 3 seconds after its text last changed. */
function useToolbarNote() {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    if (note === null) return;
    const t = setTimeout(() => setNote(null), 3000);
    return () => clearTimeout(t);
  }, [note]);
  return [note, setNote] as const;
}

const errorToast = (title: string, description: string, action?: { label: string; onClick(): void }) =>
  toast.error(title, { description, action });

export default function App({ restored }: { restored: RestoredSession | null }) {
  const { theme } = useTheme();
  const shell = useShellLayout();
  const tabs = useTabs(restored, useMemo(() => ({ errorToast }), []));
  const folder = useFolder();
  const [plsqlMode, setPlsqlMode] = useState(false);
  const [note, setNote] = useToolbarNote();
  const formatting = useSettings();
  const editor = useRef<SqlEditorHandle>(null);

  useConnectionsStart();
  const connections = useConnections();
  const activeRecord = connections.activeConnection;
  const activeConnection: ActiveConnection | null = useMemo(
    () => (activeRecord ? { id: activeRecord.id, kind: activeRecord.kind ?? "fusion" } : null),
    [activeRecord],
  );
  const metadata = useMetadata(activeConnection);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [editing, setEditing] = useState<{ id: string; section: EditSection } | null>(null);
  const [importPath, setImportPath] = useState<string | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [queryExportOpen, setQueryExportOpen] = useState(false);
  completionState.connectionId = metadata.completionConnection;

  useEffect(() => {
    for (const w of restoreWarnings(restored)) toast.warning(w.title, { description: w.description });
  }, [restored]);

  const active = tabs.activeTab;
  // With no tab open the empty state is the whole picture; with one, the editor says when it has painted.
  useEffect(() => {
    if (!active) markFirstPaint();
  }, [active]);
  const runner = useQueryRunner(connections, active, historyStore.record);
  const history = useHistory();
  const mcp = useMcp();
  const openHistoryEntry = (e: HistoryEntry) => {
    const tab = tabs.createTab(e.sql);
    const stored = e.params.map((p) => ({ ...p, id: newParamId() }));
    tabs.openTab({ ...tab, params: syncParameters(e.sql, stored) });
  };
  const tabIds = tabs.tabs.map((t) => t.id).join(" ");
  const openTabIds = useMemo(() => tabIds.split(" "), [tabIds]);
  useEffect(() => runStore.retain(openTabIds), [openTabIds]);

  const onRun = useCallback(
    (target: RunTarget) => void runner.run(runTargetToSql(target, plsqlMode)),
    [runner, plsqlMode],
  );
  const runFromToolbar = () =>
    onRun(editor.current?.getRunTarget() ?? { text: active ? textOf(active.sql) : "", selection: null, cursorOffset: 0 });
  // Whether the statement under the editor's cursor is a PL/SQL unit, which runs with its own semicolons.
  const [plsqlAuto, setPlsqlAuto] = useState(false);
  const formatFromToolbar = async () => {
    const outcome = await editor.current?.format();
    if (outcome) setNote(formatNote(outcome));
  };

  const editorPanel = (
    <>
      <TabBar
        tabs={tabs.tabs}
        activeTabId={tabs.activeTabId}
        runningTabIds={runner.runningTabIds}
        onSelect={tabs.setActiveTabId}
        onClose={tabs.handleCloseTab}
        onCloseOthers={tabs.handleCloseOthers}
        onCloseToRight={tabs.handleCloseToRight}
        onNew={tabs.handleNewTab}
        connectionsCollapsed={shell.connectionsCollapsed}
        onToggleConnections={() => shell.setConnectionsCollapsed(!shell.connectionsCollapsed)}
      />
      <MetadataBanner active={activeRecord} status={connections.activeStatus} catalog={metadata} />
      {active ? (
        <>
          <QueryToolbar
            run={<RunButton running={runner.state.status === "running"} blocked={runner.blocked} onRun={runFromToolbar} />}
            summary={<RunSummary state={runner.state} />}
            dirty={active.dirty}
            saving={tabs.saving}
            onSave={() => void tabs.saveActiveTab()}
            plsqlMode={plsqlMode}
            plsqlAuto={plsqlAuto}
            onTogglePlsql={() => setPlsqlMode((m) => !m)}
            canExport={runner.canExport}
            onExport={() => setQueryExportOpen(true)}
            note={note}
            format={
              <FormatButton
                onFormat={() => void formatFromToolbar()}
                settings={formatting.settings}
                update={formatting.update}
                editor={formatting.editor}
                updateEditor={formatting.updateEditor}
              />
            }
          />
          <div className="min-h-0 flex-1">
            <Suspense fallback={<div className="h-full w-full" data-testid="sql-editor-loading" />}>
              <SqlEditor
                ref={editor}
                value={active.sql}
                onChange={tabs.updateActiveTabSql}
                onRunQuery={onRun}
                plsqlMode={plsqlMode}
                onCursorInUnit={setPlsqlAuto}
                theme={theme}
                tabId={active.id}
                tabIds={openTabIds}
                viewStates={tabs.viewStates}
              />
            </Suspense>
          </div>
        </>
      ) : (
        <EmptyState onNew={tabs.handleNewTab} />
      )}
      <ExportDialog
        open={queryExportOpen}
        onOpenChange={setQueryExportOpen}
        query={active ? runner.state.ranQuery : null}
        title={active?.title ?? ""}
      />
    </>
  );

  return (
    <Tooltip.Provider delayDuration={400}>
      <AppLayout
        shell={shell}
        sectionViews={{
          explorer: (
            <ExplorerPanel
              folder={folder.shown}
              parent={folder.parent}
              activeFile={active?.filePath ?? null}
              onOpenFolder={() => void folder.openFolder()}
              onBack={folder.goBack}
              onOpenFile={(e) => void tabs.openFile(e).then(() => editor.current?.focus())}
              onFocusFolder={(e) => folder.focusFolder(e.path)}
              onRenamed={tabs.followRename}
              onDeleted={tabs.detachRemoved}
            />
          ),
          params: active ? <ParamsPanel params={active.params} onChange={tabs.updateActiveTabParams} /> : null,
          mcp: <McpPanel model={mcp} actions={mcpModel} />,
        }}
        editorPanel={editorPanel}
        resultsPanel={
          <ResultsPane
            views={{
              Results: (
                <ResultsView state={runner.state} authType={activeRecord?.authType ?? "basic"} onLoadMore={runner.loadMore} />
              ),
              Messages: <MessagesView state={runner.state} />,
              History: (
                <HistoryView
                  entries={history.entries}
                  loading={history.loading}
                  pageSize={runner.state.result?.maxRows ?? 20}
                  onOpen={openHistoryEntry}
                  onSetPinned={(id, pinned) => void historyStore.setPinned(id, pinned)}
                  onRemove={(id) => void historyStore.remove(id)}
                  onClear={() => void historyStore.clear()}
                />
              ),
              Terminal: <TerminalView className="h-full w-full" />,
            }}
          />
        }
        connectionsPanel={
          <ConnectionsPanel
            model={connections}
            collapsedKinds={shell.collapsedKinds}
            setGroupCollapsed={shell.setGroupCollapsed}
            onNew={() => setWizardOpen(true)}
            onEdit={(id, section) => setEditing({ id, section })}
            onImport={setImportPath}
            onExport={() => setExportOpen(true)}
          />
        }
        statusBar={<McpIndicator running={mcp.status?.running ?? null} />}
      />
      <NewConnectionWizard open={wizardOpen} onClose={() => setWizardOpen(false)} model={connections} loadCatalog={metadata.load} />
      <EditConnectionDialog target={editing} onClose={() => setEditing(null)} model={connections} catalog={metadata} />
      <ImportConnectionsDialog path={importPath} onClose={() => setImportPath(null)} onImported={() => connections.refresh()} invoke={invoke} />
      <ExportConnectionsDialog
        connections={connections.snapshot().connections}
        open={exportOpen}
        onClose={() => setExportOpen(false)}
        invoke={invoke}
      />
      <Toaster position="bottom-right" theme="dark" richColors={false} />
    </Tooltip.Provider>
  );
}
