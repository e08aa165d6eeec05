// The strip of tabs above the editor, with the new-query button and the connections panel toggle.
import * as ContextMenu from "@radix-ui/react-context-menu";
import { Loader2, PanelRightClose, PanelRightOpen, Plus, X } from "lucide-react";
import { useEffect, useRef } from "react";
import { CONTEXT_MENU_FIT, EDGE } from "../lib/popup";
import { Tip } from "../lib/Tip";
import type { Tab } from "./tabModel";

interface Props {
  tabs: Tab[];
  activeTabId: string | null;
  runningTabIds: Set<string>;
  onSelect(id: string): void;
  onClose(id: string): void;
  onCloseOthers(id: string): void;
  onCloseToRight(id: string): void;
  onNew(): void;
  connectionsCollapsed: boolean;
  onToggleConnections(): void;
}

const menuItem =
  "cursor-default select-none rounded px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-accent";

/** Turns the wheel's vertical turn into a sideways scroll of the one row of tabs. */
export function sidewaysScroll(el: HTMLElement, e: { deltaX: number; deltaY: number }): boolean {
  if (Math.abs(e.deltaY) <= Math.abs(e.deltaX) || el.scrollWidth <= el.clientWidth) return false;
  el.scrollLeft += e.deltaY;
  return true;
}

export function TabBar(p: Props) {
  const strip = useRef<HTMLDivElement>(null);
  // The active tab is kept in view.
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>("[role=tab][aria-selected=true]")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [p.activeTabId, p.tabs.length]);
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (sidewaysScroll(el, e)) e.preventDefault();
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);
  return (
    <div className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-1.5" data-testid="tab-bar">
      <div
        ref={strip}
        className="flex min-w-0 items-center gap-1 overflow-x-auto overflow-y-hidden [scrollbar-width:none]"
        role="tablist"
        data-testid="tab-strip"
      >
        {p.tabs.map((t, k) => {
          const active = t.id === p.activeTabId;
          return (
            <ContextMenu.Root key={t.id}>
              <ContextMenu.Trigger asChild>
                <div
                  role="tab"
                  aria-selected={active}
                  data-testid="tab"
                  data-dirty={t.dirty}
                  onClick={() => p.onSelect(t.id)}
                  className={`group flex h-7 max-w-48 shrink-0 cursor-default items-center gap-1.5 rounded-md border pl-2.5 pr-1 text-xs ${
                    active ? "border-border bg-card text-foreground shadow-sm" : "border-transparent text-muted-foreground hover:bg-accent/60"
                  }`}
                >
                  <span className="truncate" data-testid="tab-title">{t.title}</span>
                  {p.runningTabIds.has(t.id) ? (
                    <Loader2 className="size-3 shrink-0 animate-spin" aria-label="Running" />
                  ) : t.dirty ? (
                    <span className="size-1.5 shrink-0 rounded-full bg-foreground/70" aria-label="Unsaved changes" />
                  ) : null}
                  <button
                    type="button"
                    aria-label="Close"
                    onClick={(e) => {
                      e.stopPropagation();
                      p.onClose(t.id);
                    }}
                    className={`rounded p-0.5 hover:bg-accent focus:opacity-100 ${active ? "opacity-100" : "opacity-0 group-hover:opacity-100"}`}
                  >
                    <X className="size-3" />
                  </button>
                </div>
              </ContextMenu.Trigger>
              <ContextMenu.Portal>
                <ContextMenu.Content
                  collisionPadding={EDGE}
                  className={`z-50 min-w-40 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md ${CONTEXT_MENU_FIT}`}
                >
                  <ContextMenu.Item className={menuItem} onSelect={() => p.onClose(t.id)}>Close</ContextMenu.Item>
                  <ContextMenu.Item className={menuItem} disabled={p.tabs.length <= 1} onSelect={() => p.onCloseOthers(t.id)}>
                    Close Others
                  </ContextMenu.Item>
                  <ContextMenu.Item className={menuItem} disabled={k === p.tabs.length - 1} onSelect={() => p.onCloseToRight(t.id)}>
                    Close to the Right
                  </ContextMenu.Item>
                </ContextMenu.Content>
              </ContextMenu.Portal>
            </ContextMenu.Root>
          );
        })}
      </div>
      <Tip label="New query">
        <button type="button" aria-label="New query" onClick={p.onNew} className="shrink-0 rounded-md p-1.5 text-muted-foreground hover:bg-accent hover:text-foreground">
          <Plus className="size-3.5" />
        </button>
      </Tip>
      <div className="flex-1" />
      <Tip label={p.connectionsCollapsed ? "Expand the Connections section" : "Collapse the Connections section"}>
        <button
          type="button"
          aria-pressed={!p.connectionsCollapsed}
          aria-label={p.connectionsCollapsed ? "Expand the Connections section" : "Collapse the Connections section"}
          onClick={p.onToggleConnections}
          className="shrink-0 rounded-md p-1.5 text-muted-foreground hover:bg-accent hover:text-foreground aria-pressed:text-foreground"
        >
          {p.connectionsCollapsed ? <PanelRightOpen className="size-3.5" /> : <PanelRightClose className="size-3.5" />}
        </button>
      </Tip>
    </div>
  );
}
