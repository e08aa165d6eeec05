// The folder view's name search: the box's text, the answer (asked again while the index is still being built and
// after the disk changed), the active hit row, and Ctrl+P to the box.
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useSidePanel } from "../layout/sidePanel";
import { invoke } from "../lib/commands";
import { failureText } from "../lib/failure";
import { HIT_LIMIT, REPOLL_MS, SEARCH_DELAY_MS, activeRowAfter, flattenHits, hitTree, searchActive, searchQuery } from "./model";
import { IDLE_SEARCH, searchAnswered, searchAsked, searchFailed, type SearchState } from "./tree";

export function useExplorerSearch(folder: string, version: number) {
  const [input, setInput] = useState("");
  const [search, setSearch] = useState<SearchState>(IDLE_SEARCH);
  const [activeRow, setActiveRow] = useState(0);
  const query = searchQuery(input);
  const active = searchActive(input);

  useEffect(() => {
    if (!active) {
      setSearch(IDLE_SEARCH);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | null = null;
    let current = true;
    const ask = () => {
      setSearch(searchAsked);
      invoke("search_paths", { root: folder, query, limit: HIT_LIMIT }).then(
        (r) => {
          if (!current) return;
          setSearch(searchAnswered(r));
          if (r.indexing) timer = setTimeout(ask, REPOLL_MS);
        },
        (e) => current && setSearch(searchFailed(failureText(e))),
      );
    };
    timer = setTimeout(ask, SEARCH_DELAY_MS);
    return () => {
      current = false;
      if (timer) clearTimeout(timer);
    };
  }, [active, query, folder, version]);

  const { results } = search;
  const rows = useMemo(() => (results ? flattenHits(hitTree(folder, results.hits)) : []), [results, folder]);
  // The row the person moved to in this search; a new query starts from the best hit again.
  const chosen = useRef<string | null>(null);
  useEffect(() => void (chosen.current = null), [query]);
  useEffect(() => {
    if (results) setActiveRow(activeRowAfter(rows, results, chosen.current));
  }, [rows, results]);
  const moveTo = (i: number) => {
    setActiveRow(i);
    chosen.current = rows[i]?.node.path ?? null;
  };
  const activeRowRef = useRef<HTMLDivElement>(null);
  useEffect(() => activeRowRef.current?.scrollIntoView?.({ block: "nearest" }), [activeRow, rows]);

  return { input, setInput, query, active, search, rows, activeRow, moveTo, activeRowRef };
}

/** Ctrl+P focuses the box; while the side panel is shut it opens it first, and the box takes the keys once shown. */
export function useSearchShortcut(box: RefObject<HTMLInputElement | null>) {
  const panel = useSidePanel();
  const panelRef = useRef(panel);
  panelRef.current = panel;
  const [focusWhenShown, setFocusWhenShown] = useState(false);

  useEffect(() => {
    const focusBox = () => {
      box.current?.focus();
      box.current?.select();
    };
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "p") {
        e.preventDefault();
        if (panelRef.current.hidden) {
          setFocusWhenShown(true);
          panelRef.current.show();
        } else {
          focusBox();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [box]);

  useEffect(() => {
    if (!focusWhenShown || panel.hidden) return;
    setFocusWhenShown(false);
    box.current?.focus();
    box.current?.select();
  }, [focusWhenShown, panel.hidden, box]);
}
