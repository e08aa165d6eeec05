// The shell layout state: loaded once, every change stored whole.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  DEFAULT_SHELL_LAYOUT, SECTIONS, loadShellLayout, normalizeLayout, selectSection as select, setGroupCollapsed as setGroup,
  storeShellLayout, type SectionId, type ShellLayout,
} from "./shellLayout";

export function useShellLayout() {
  const [layout, setLayout] = useState<ShellLayout>(DEFAULT_SHELL_LAYOUT);
  const [hydrated, setHydrated] = useState(false);
  const [lastShown, setLastShown] = useState<SectionId>(SECTIONS[0].id);
  const current = useRef(layout);

  useEffect(() => {
    loadShellLayout()
      .then((stored) => {
        const l = normalizeLayout(stored as never);
        current.current = l;
        setLayout(l);
      })
      .catch((e) => console.warn("Couldn't load the shell layout:", e))
      .finally(() => setHydrated(true));
  }, []);

  useEffect(() => {
    if (layout.openSection !== null) setLastShown(layout.openSection);
  }, [layout.openSection]);

  const change = useCallback((f: (l: ShellLayout) => ShellLayout) => {
    const next = f(current.current);
    if (next === current.current) return;
    current.current = next;
    setLayout(next);
    storeShellLayout(next).catch((e) => console.warn("Couldn't save the shell layout:", e));
  }, []);

  return {
    sections: SECTIONS,
    ...layout,
    hydrated,
    lastShownSection: lastShown,
    selectSection: useCallback((id: SectionId) => change((l) => select(l, id)), [change]),
    setPanelWidth: useCallback((px: number) => change((l) => (l.panelWidth === px ? l : { ...l, panelWidth: px })), [change]),
    setConnectionsWidth: useCallback(
      (px: number) => change((l) => (l.connectionsWidth === px ? l : { ...l, connectionsWidth: px })),
      [change],
    ),
    setConnectionsCollapsed: useCallback(
      (c: boolean) => change((l) => (l.connectionsCollapsed === c ? l : { ...l, connectionsCollapsed: c })),
      [change],
    ),
    setGroupCollapsed: useCallback((kind: string, c: boolean) => change((l) => setGroup(l, kind, c)), [change]),
  };
}

export type ShellLayoutApi = ReturnType<typeof useShellLayout>;
