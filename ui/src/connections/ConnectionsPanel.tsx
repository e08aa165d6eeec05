// The connections column: one group per kind, one row per connection, "Connect all", import/export and "New".
import * as Menu from "@radix-ui/react-dropdown-menu";
import { ChevronDown, ChevronRight, Ellipsis, Loader2, Pencil, Plug, Plus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { openDialog } from "../bridge";
import { EDGE, MENU_FIT } from "../lib/popup";
import { Tip } from "../lib/Tip";
import { KindIcon } from "./icons";
import { StatusGlyph } from "./icons";
import { KINDS, kindKey } from "./kinds";
import type { ConnectionsModel } from "./model";
import { fullStatusText, statusLabel } from "./status";
import { needsCredentials } from "./token";
import type { Connection } from "./types";

export type EditSection = "general" | "auth" | "instance";

interface Props {
  model: ConnectionsModel;
  collapsedKinds: string[];
  setGroupCollapsed(kind: string, collapsed: boolean): void;
  onNew(): void;
  onEdit(id: string, section: EditSection): void;
  onImport?(path: string): void;
  onExport?(): void;
}

const HOVER_MS = 400;

/** Probes a Username/Password connection whose status is unknown once the pointer rests on it. */
function useHoverProbe(model: ConnectionsModel) {
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const t = timers.current;
    return () => {
      for (const h of t.values()) clearTimeout(h);
      t.clear();
    };
  }, []);
  const disarm = (id: string) => {
    const h = timers.current.get(id);
    if (h !== undefined) clearTimeout(h);
    timers.current.delete(id);
  };
  const arm = (c: Connection) => {
    if (c.authType === "sso" || model.statusFor(c.id).kind !== "unknown") return;
    disarm(c.id);
    timers.current.set(
      c.id,
      setTimeout(() => {
        timers.current.delete(c.id);
        if (model.statusFor(c.id).kind === "unknown") void model.probe(c.id).catch(() => undefined);
      }, HOVER_MS),
    );
  };
  return { arm, disarm };
}

// The header's button texts give way to the title in a narrow panel; the buttons keep their icons and tooltips.
const NARROW_HIDDEN = "hidden @min-[16rem]:inline";

const iconButton = "flex size-6 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground disabled:pointer-events-none disabled:opacity-40";

export function ConnectionsPanel({ model, collapsedKinds, setGroupCollapsed, onNew, onEdit, onImport, onExport }: Props) {
  const { connections, loading, bulk, activeId } = model.snapshot();
  const hover = useHoverProbe(model);
  const empty = connections.length === 0;

  const importFile = async () => {
    const path = await openDialog({ multiple: false, directory: false, filters: [{ name: "Brindlewick connections", extensions: ["json"] }] });
    if (path) onImport?.(path);
  };

  return (
    <div className="flex h-full flex-col" data-testid="connections">
      <div className="@container flex h-9 shrink-0 items-center gap-0.5 pl-2.5 pr-1">
        <span className="min-w-0 flex-1 truncate text-xs font-medium text-muted-foreground" title="Connections">Connections</span>
        <Tip label={bulk ? `Connecting ${bulk.done} of ${bulk.total}. Click to stop.` : "Connect all: sign in silently and check every connection. No windows open."}>
          <button
            type="button"
            data-testid="connect-all"
            aria-label={bulk ? undefined : "Connect all"}
            disabled={empty && !bulk}
            onClick={() => (bulk ? model.stopConnectAll() : void model.connectAll())}
            className="flex h-6 items-center gap-0.5 whitespace-nowrap rounded-md px-1 text-xs text-muted-foreground hover:bg-accent hover:text-foreground disabled:pointer-events-none disabled:opacity-40"
          >
            {bulk ? <Loader2 className="size-3.5 animate-spin" /> : <Plug className="size-3.5" />}
            {bulk ? `${bulk.done}/${bulk.total}` : <span className={NARROW_HIDDEN}>Connect all</span>}
          </button>
        </Tip>
        <Menu.Root>
          <Tip label="Import or export connections">
            <Menu.Trigger asChild>
              <button type="button" aria-label="Import or export connections" className={`${iconButton} w-5`}>
                <Ellipsis className="size-4" />
              </button>
            </Menu.Trigger>
          </Tip>
          <Menu.Portal>
            <Menu.Content align="end" sideOffset={4} collisionPadding={EDGE} className={`z-50 min-w-48 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md ${MENU_FIT}`}>
              <Menu.Item className="rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent" onSelect={() => void importFile()}>
                Import connections…
              </Menu.Item>
              <Menu.Item
                disabled={empty}
                className="rounded px-2 py-1.5 outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-accent"
                onSelect={() => onExport?.()}
              >
                Export connections…
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <Tip label="New connection">
          <button type="button" aria-label="New connection" data-testid="new-connection" onClick={onNew} className="flex h-6 items-center gap-0.5 rounded-md px-1 text-xs text-muted-foreground hover:bg-accent hover:text-foreground">
            <Plus className="size-3.5" />
            <span className={NARROW_HIDDEN}>New</span>
          </button>
        </Tip>
      </div>
      <div className="min-h-0 flex-1 overflow-auto px-1 pb-2">
        {!loading && empty && <p className="px-2 py-3 text-xs text-muted-foreground">No connections</p>}
        {KINDS.map((k) => {
          const members = connections.filter((c) => kindKey(c.kind) === k.key);
          if (members.length === 0) return null;
          const collapsed = collapsedKinds.includes(k.key);
          return (
            <section key={k.key} data-testid={`group-${k.key}`}>
              <button
                type="button"
                aria-expanded={!collapsed}
                onClick={() => setGroupCollapsed(k.key, !collapsed)}
                className="flex h-7 w-full items-center gap-1.5 rounded-md px-1.5 text-xs text-muted-foreground hover:bg-accent hover:text-foreground"
              >
                <KindIcon kind={k.key} className="size-3.5" />
                <span className="flex-1 text-left font-medium">{k.label}</span>
                {collapsed && <span className="rounded-full bg-accent px-1.5 text-[10px]">{members.length}</span>}
                {collapsed ? <ChevronRight className="size-3.5" /> : <ChevronDown className="size-3.5" />}
              </button>
              {!collapsed &&
                members.map((c) => (
                  <ConnectionRow key={c.id} c={c} model={model} active={c.id === activeId} hover={hover} onEdit={onEdit} />
                ))}
            </section>
          );
        })}
      </div>
    </div>
  );
}

function ConnectionRow({ c, model, active, hover, onEdit }: {
  c: Connection;
  model: ConnectionsModel;
  active: boolean;
  hover: ReturnType<typeof useHoverProbe>;
  onEdit(id: string, section: EditSection): void;
}) {
  const status = model.statusFor(c.id);
  const [pressed, setPressed] = useState(false);
  const click = () => {
    setPressed(true);
    setTimeout(() => {
      setPressed(false);
      if (needsCredentials(c)) onEdit(c.id, "auth");
      else void model.activate(c.id);
    }, 150);
  };
  return (
    <div className="group relative ml-3 flex h-7 items-center" data-testid="connection-row" data-connection={c.nickname} data-status={status.kind}>
      <Tip label={`${c.nickname}: ${fullStatusText(status)}`}>
        <button
          type="button"
          aria-pressed={active}
          onClick={click}
          onPointerEnter={() => hover.arm(c)}
          onPointerLeave={() => hover.disarm(c.id)}
          onFocus={() => hover.arm(c)}
          onBlur={() => hover.disarm(c.id)}
          className={`flex h-7 min-w-0 flex-1 items-center gap-2 rounded-md px-2 text-left text-[13px] transition-transform duration-150 hover:bg-accent aria-pressed:bg-accent aria-pressed:font-medium ${pressed ? "scale-[0.97]" : ""}`}
        >
          <StatusGlyph kind={status.kind} label={statusLabel(status)} />
          <span className="truncate">{c.nickname}</span>
        </button>
      </Tip>
      <Tip label={`Edit ${c.nickname}`}>
        <button
          type="button"
          aria-label={`Edit ${c.nickname}`}
          onClick={() => onEdit(c.id, "general")}
          className="absolute right-1 hidden size-5 items-center justify-center rounded text-muted-foreground hover:text-foreground group-hover:flex"
        >
          <Pencil className="size-3" />
        </button>
      </Tip>
    </div>
  );
}
