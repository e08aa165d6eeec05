// The window's frame: activity rail, side panel, editor over results, connections panel, status bar.
import { Braces, FolderTree, Moon, RadioTower, Sun } from "lucide-react";
import { useEffect, useEffectEvent, useMemo, useRef, useState, type ReactNode } from "react";
import { Group, Panel, Separator, type PanelImperativeHandle, type PanelSize } from "react-resizable-panels";
import { Tip } from "../lib/Tip";
import { panelLayoutStore } from "./panelLayoutStore";
import { SidePanelContext, type SidePanel } from "./sidePanel";
import type { SectionId } from "./shellLayout";
import { useTheme } from "./theme";
import type { ShellLayoutApi } from "./useShellLayout";

const SECTION_ICONS: Record<SectionId, ReactNode> = {
  explorer: <FolderTree className="size-4" />,
  params: <Braces className="size-4" />,
  mcp: <RadioTower className="size-4" />,
};

// The resizable-panel component keeps the editor/results split under this key of the panel-layout store.
export const EDITOR_RESULTS_KEY = "react-resizable-panels:editor-results";

function storedSplit(): Record<string, number> | undefined {
  const raw = panelLayoutStore.getItem(EDITOR_RESULTS_KEY);
  if (!raw) return undefined;
  try {
    const v = JSON.parse(raw) as Record<string, number>;
    return typeof v.editor === "number" && typeof v.results === "number" ? v : undefined;
  } catch {
    return undefined;
  }
}

interface Props {
  shell: ShellLayoutApi;
  sectionViews: Record<SectionId, ReactNode>;
  editorPanel: ReactNode;
  resultsPanel: ReactNode;
  connectionsPanel: ReactNode;
  statusBar: ReactNode;
}

const handle = (zero: boolean, hydrated: boolean) =>
  `${zero ? "w-0" : "w-1.5"} ${hydrated ? "" : "pointer-events-none"} bg-transparent border-x border-transparent hover:border-border/60 outline-none`;

export function AppLayout({ shell, sectionViews, editorPanel, resultsPanel, connectionsPanel, statusBar }: Props) {
  const { theme, toggle } = useTheme();
  const side = useRef<PanelImperativeHandle | null>(null);
  const conns = useRef<PanelImperativeHandle | null>(null);
  const [sideZero, setSideZero] = useState(false);
  const [connsZero, setConnsZero] = useState(false);
  const [split] = useState(storedSplit);
  const latest = useRef(shell);
  latest.current = shell;

  useEffect(() => {
    const p = side.current;
    if (!p) return;
    if (shell.hydrated && shell.openSection !== null && p.isCollapsed()) p.expand();
    else if (shell.openSection === null && !p.isCollapsed()) p.collapse();
  }, [shell.hydrated, shell.openSection]);

  useEffect(() => {
    const p = conns.current;
    if (!p) return;
    if (shell.connectionsCollapsed && !p.isCollapsed()) p.collapse();
    else if (!shell.connectionsCollapsed && p.isCollapsed()) p.expand();
  }, [shell.hydrated, shell.connectionsCollapsed]);

  // The stored widths apply once the layout has loaded.
  const applyStoredWidths = useEffectEvent(() => {
    if (shell.openSection !== null) side.current?.resize(shell.panelWidth);
    if (!shell.connectionsCollapsed) conns.current?.resize(shell.connectionsWidth);
  });
  useEffect(() => {
    if (shell.hydrated) applyStoredWidths();
  }, [shell.hydrated]);

  // The panels report their sizes from inside the component's resize observer; the layout changes that follow
  // (handle widths, stored widths) wait for the next frame, so they never resize what that observer is still
  // delivering (the page's "ResizeObserver loop" error).
  const sideFrame = useRef(0);
  const connsFrame = useRef(0);
  useEffect(() => () => {
    cancelAnimationFrame(sideFrame.current);
    cancelAnimationFrame(connsFrame.current);
  }, []);
  const onSideResize = (size: PanelSize) => {
    cancelAnimationFrame(sideFrame.current);
    sideFrame.current = requestAnimationFrame(() => {
      setSideZero(size.inPixels < 1);
      const s = latest.current;
      if (s.hydrated && s.openSection !== null && size.inPixels > 0) s.setPanelWidth(Math.round(size.inPixels));
    });
  };
  const onConnsResize = (size: PanelSize) => {
    cancelAnimationFrame(connsFrame.current);
    connsFrame.current = requestAnimationFrame(() => {
      setConnsZero(size.inPixels < 1);
      const s = latest.current;
      if (s.hydrated && !s.connectionsCollapsed && size.inPixels > 0) s.setConnectionsWidth(Math.round(size.inPixels));
    });
  };

  const shown = shell.sections.find((s) => s.id === shell.lastShownSection)!;
  const sideHidden = shell.openSection === null || sideZero;
  const sidePanel = useMemo<SidePanel>(
    () => ({
      hidden: sideHidden,
      show: () => {
        const s = latest.current;
        if (s.openSection === null) s.selectSection(s.lastShownSection);
        else side.current?.expand();
      },
    }),
    [sideHidden],
  );

  return (
    <div className="flex h-screen w-screen flex-col bg-background text-foreground" data-testid="app-frame">
      <div className="flex min-h-0 flex-1 p-1.5">
        <nav className="flex w-11 shrink-0 flex-col items-center gap-1 py-1" aria-label="Activity rail">
          {shell.sections.map((s) => (
            <Tip key={s.id} label={s.label} side="right">
              <button
                type="button"
                aria-label={s.label}
                aria-pressed={shell.openSection === s.id}
                onClick={() => shell.selectSection(s.id)}
                className="flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground aria-pressed:bg-accent aria-pressed:text-foreground"
              >
                {SECTION_ICONS[s.id]}
              </button>
            </Tip>
          ))}
          <div className="flex-1" />
          <Tip label={theme === "dark" ? "Light mode" : "Dark mode"} side="right">
            <button
              type="button"
              aria-label={theme === "dark" ? "Light mode" : "Dark mode"}
              data-testid="theme-toggle"
              onClick={toggle}
              className="flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
            >
              {theme === "dark" ? <Sun className="size-4" /> : <Moon className="size-4" />}
            </button>
          </Tip>
        </nav>
        <div className="w-1.5 shrink-0" />
        <Group orientation="horizontal" className="min-w-0 flex-1" id="shell">
          <Panel
            id="side"
            panelRef={side}
            defaultSize={shell.panelWidth}
            minSize="12rem"
            maxSize="28rem"
            collapsible
            collapsedSize={0}
            onResize={onSideResize}
            data-testid="side-panel"
          >
            <div className="flex h-full flex-col overflow-hidden rounded-lg border border-border bg-card">
              <div className="flex h-9 shrink-0 items-center px-3 text-xs font-medium text-muted-foreground">
                {shown.label}
              </div>
              {/* A column, so that a section can fill the panel's height: the explorer's tree reaches its bottom. */}
              <div className="flex min-h-0 flex-1 flex-col overflow-auto [scrollbar-width:none]">
                <SidePanelContext.Provider value={sidePanel}>{sectionViews[shown.id]}</SidePanelContext.Provider>
              </div>
            </div>
          </Panel>
          <Separator className={handle(sideZero, shell.hydrated)} />
          <Panel id="main" minSize="24rem">
            <Group
              orientation="vertical"
              id="editor-results"
              defaultLayout={split}
              onLayoutChanged={(layout, meta) => {
                if (meta.isUserInteraction) panelLayoutStore.setItem(EDITOR_RESULTS_KEY, JSON.stringify(layout));
              }}
            >
              <Panel id="editor" defaultSize="55%" minSize={20}>
                <div className="flex h-full flex-col overflow-hidden rounded-lg border border-border bg-card">{editorPanel}</div>
              </Panel>
              <Separator className="h-1.5 outline-none" />
              <Panel id="results" defaultSize="45%" minSize={15}>
                <div className="flex h-full flex-col overflow-hidden rounded-lg border border-border bg-card">{resultsPanel}</div>
              </Panel>
            </Group>
          </Panel>
          <Separator className={handle(connsZero, shell.hydrated)} />
          <Panel
            id="connections"
            panelRef={conns}
            defaultSize={shell.connectionsWidth}
            minSize="12rem"
            maxSize="28rem"
            collapsible
            collapsedSize={0}
            onResize={onConnsResize}
            data-testid="connections-panel"
          >
            <div className="flex h-full flex-col overflow-hidden rounded-lg border border-border bg-card">{connectionsPanel}</div>
          </Panel>
        </Group>
      </div>
      <div className="mx-1.5 mb-1.5 flex h-8 shrink-0 items-center gap-2 px-2 text-xs text-muted-foreground">{statusBar}</div>
    </div>
  );
}
