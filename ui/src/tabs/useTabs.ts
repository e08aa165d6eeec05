// The page's tab state, its session autosave and the close flow that flushes the session before the window goes.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { destroyWindow, closeWindow, onCloseRequested } from "../bridge";
import { invoke } from "../lib/commands";
import { panelLayoutStore } from "../layout/panelLayoutStore";
import { SessionAutosave } from "./autosave";
import { openFileInTab, saveTab, shellFileBackend, type FileTabsHost, type FsEntry, type ToastAction } from "./fileOps";
import type { PageParam } from "./params";
import type { TabText } from "./tabText";
import { movedPath, removedWith } from "../explorer/model";
import {
  closeOthers, closeTab, closeToRight, createTab, editActiveText, fileTitle, initialTabs, markSaved, sessionRecord, setStamp,
  type RestoredSession, type Session, type Tab, type TabList,
} from "./tabModel";

export interface TabsOptions {
  errorToast(title: string, description: string, action?: ToastAction): void;
}

export function useTabs(restored: RestoredSession | null, options: TabsOptions) {
  const init = useMemo(() => initialTabs(restored), [restored]);
  const [list, setList] = useState<TabList>({ tabs: init.tabs, activeTabId: init.activeTabId });
  const [saving, setSaving] = useState(false);
  const counter = init.counter;
  const viewStates = init.viewStates;
  // The list as the latest change left it, ahead of the page drawing it: every change goes through `update`.
  const listRef = useRef(list);

  // A change that leaves the list as it is (most keys) costs the page nothing more.
  const update = useCallback((f: (l: TabList) => TabList) => {
    const next = f(listRef.current);
    if (next === listRef.current) return;
    listRef.current = next;
    setList(next);
  }, []);

  const autosave = useMemo(
    () =>
      new SessionAutosave(
        {
          current: () => listRef.current,
          session: (l) => sessionRecord(l, viewStates, panelLayoutStore.snapshot(), panelLayoutStore.sidebarOpen),
        },
        {
          saveTabBuffer: (id, pieces, essential) => invoke("save_tab_buffer", { id, text: pieces, essential }),
          deleteTabBuffer: (id) => invoke("delete_tab_buffer", { id }),
          saveSession: (session: Session) => invoke("save_session", { session }),
        },
      ),
    [viewStates],
  );

  // Any change of the list or the active tab (and the first draw) schedules a save.
  useEffect(() => autosave.schedule(), [list, autosave]);

  useEffect(() => {
    panelLayoutStore.setOnWrite(() => autosave.schedule());
    return () => panelLayoutStore.setOnWrite(null);
  }, [autosave]);

  useEffect(() => {
    let held = false;
    let unlisten: (() => void) | null = null;
    let gone = false;
    onCloseRequested(async (request) => {
      if (held) return; // a later close request goes through at once
      held = true;
      request.preventDefault();
      await autosave.flush();
      try {
        await destroyWindow();
      } catch (e) {
        console.warn("Couldn't close the window; falling back:", e);
        await closeWindow().catch(() => undefined);
      }
    }).then(
      (u) => (gone ? u() : (unlisten = u)),
      (e) => console.warn("No window to flush the session on:", e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [autosave]);

  const openTab = useCallback((tab: Tab) => update((l) => ({ tabs: [...l.tabs, tab], activeTabId: tab.id })), [update]);
  const setActiveTabId = useCallback((id: string) => update((l) => ({ ...l, activeTabId: id })), [update]);
  const mapActive = useCallback(
    (f: (t: Tab) => Tab) => update((l) => ({ ...l, tabs: l.tabs.map((t) => (t.id === l.activeTabId ? f(t) : t)) })),
    [update],
  );

  const host: FileTabsHost = useMemo(
    () => ({
      tabs: () => listRef.current.tabs,
      counter,
      openTab,
      setActiveTabId,
      markTabSaved: (id, path, title, encoding, written, stamp) =>
        update((l) => markSaved(l, id, path, title, encoding, written, stamp)),
      setTabStamp: (id, stamp) => update((l) => setStamp(l, id, stamp)),
      setSaving,
      errorToast: options.errorToast,
    }),
    [counter, openTab, setActiveTabId, update, options.errorToast],
  );

  const activeTab = list.tabs.find((t) => t.id === list.activeTabId) ?? null;

  return {
    tabs: list.tabs,
    activeTabId: list.activeTabId,
    activeTab,
    viewStates,
    saving,
    flush: () => autosave.flush(),
    createTab: (sql = "") => createTab(counter, sql),
    openTab,
    setActiveTabId,
    handleNewTab: () => openTab(createTab(counter)),
    // A key may leave the list as it is, so it puts off the autosave itself.
    updateActiveTabSql: (sql: TabText) => {
      update((l) => editActiveText(l, sql));
      autosave.schedule();
    },
    updateActiveTabParams: (params: PageParam[]) => mapActive((t) => ({ ...t, params })),
    handleCloseTab: (id: string) => update((l) => closeTab(l, id)),
    handleCloseOthers: (id: string) => update((l) => closeOthers(l, id)),
    handleCloseToRight: (id: string) => update((l) => closeToRight(l, id)),
    openFile: (entry: FsEntry) => openFileInTab(entry, host, shellFileBackend),
    // A renamed file or folder takes its open tabs along; a deleted one leaves them detached (unsaved, no path), so
    // a later save never writes to the old place.
    followRename: (from: string, to: string) =>
      update((l) => ({
        ...l,
        tabs: l.tabs.map((t) => {
          const p = t.filePath ? movedPath(t.filePath, from, to) : null;
          return p ? { ...t, filePath: p, title: fileTitle(p) } : t;
        }),
      })),
    detachRemoved: (path: string) =>
      update((l) => ({
        ...l,
        tabs: l.tabs.map((t) =>
          t.filePath && removedWith(t.filePath, path) ? { ...t, filePath: undefined, stamp: undefined, dirty: true } : t,
        ),
      })),
    saveActiveTab: () => saveTab(listRef.current.activeTabId, host, shellFileBackend),
  };
}

export type TabsApi = ReturnType<typeof useTabs>;
