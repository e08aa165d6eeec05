// The explorer section: one local folder as a tree that follows the disk, with file operations and name search.
import * as ContextMenu from "@radix-ui/react-context-menu";
import {
  ArrowLeft, ChevronRight, File, FileCode, Folder, FolderOpen, FolderSearch, Loader2, X,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { failureText } from "../lib/failure";
import { CONTEXT_MENU_FIT, EDGE } from "../lib/popup";
import { Tip } from "../lib/Tip";
import {
  ancestorsBelow, baseName, errorIndent, highlight, inputIndent, parentPath, renameSelection, rowIndent, statusLine, type FsEntry,
} from "./model";
import { boxKey } from "./tree";
import { useExplorerSearch, useSearchShortcut } from "./useExplorerSearch";
import { useFileClipboard, useFolderTree, useReveal } from "./useFolderTree";

export interface ExplorerProps {
  folder: string | null;
  parent: string | null;
  activeFile: string | null;
  onOpenFolder(): void;
  onBack(): void;
  onOpenFile(entry: FsEntry): void;
  onFocusFolder(entry: FsEntry): void;
  onRenamed(from: string, to: string): void;
  onDeleted(path: string): void;
}

const item =
  "flex cursor-default select-none items-center rounded-sm px-2 py-1 outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-accent";
const sep = "my-1 h-px bg-border";
const rowBase = "flex h-6 w-full cursor-default select-none items-center gap-1 pr-2 text-left text-xs hover:bg-accent/60";

const isSql = (name: string) => name.toLowerCase().endsWith(".sql");
const FileIcon = ({ name }: { name: string }) =>
  isSql(name) ? <FileCode className="size-3.5 shrink-0 text-sky-400" /> : <File className="size-3.5 shrink-0" />;

type Menu = { kind: "empty" } | { kind: "entry"; entry: FsEntry; search: boolean };

export function ExplorerPanel(props: ExplorerProps) {
  if (!props.folder) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-4 text-xs text-muted-foreground">
        <Folder className="size-6" />
        <span>No folder opened</span>
        <button type="button" className="rounded-md border border-border px-3 py-1 hover:bg-accent" onClick={props.onOpenFolder}>
          Open Folder
        </button>
      </div>
    );
  }
  return <FolderView key={props.folder} {...props} folder={props.folder} />;
}

function FolderView(props: ExplorerProps & { folder: string }) {
  const { folder, parent, activeFile, onOpenFile, onFocusFolder } = props;
  const files = useFolderTree(folder, props);
  const { tree, toggle, remove } = files;
  const { creating, renaming } = tree;
  const { canPaste, readPaste, toClipboard, paste } = useFileClipboard(files.refresh);
  const { revealed, reveal } = useReveal(folder, files.expand);
  const search = useExplorerSearch(folder, files.version);
  const { input, setInput, query, active, rows, activeRow, moveTo } = search;
  const box = useRef<HTMLInputElement>(null);
  useSearchShortcut(box);
  const [menu, setMenu] = useState<Menu>({ kind: "empty" });
  // Set by a row as the right-click bubbles up to the tree, which opens the menu for it (or for the empty area).
  const menuTarget = useRef<Menu | null>(null);

  const startCreate = (parentDir: string, depth: number, kind: "file" | "folder") => {
    // The inline input lives in the tree, which a search hides.
    setInput("");
    files.startCreate(parentDir, depth, kind);
  };

  const copyPath = (entry: FsEntry) =>
    navigator.clipboard
      .writeText(entry.path)
      .catch((e) => toast.error("Failed to copy path", { description: failureText(e) }));

  const selectHit = (entry: FsEntry) => {
    if (entry.isDir) {
      setInput("");
      onFocusFolder(entry);
    } else {
      onOpenFile(entry);
    }
  };

  const onBoxKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    const action = boxKey(e.key, input, rows, activeRow);
    if (!action) return;
    if (action.kind === "clear") setInput("");
    else if (action.kind === "blur") box.current?.blur();
    else if (action.kind === "move") {
      e.preventDefault();
      moveTo(action.to);
    } else {
      // The opened file takes the keys, not the box.
      if (!action.row.node.isDir) box.current?.blur();
      selectHit(action.row.node);
    }
  };

  // Tree rows.
  const inlineInput = (depth: number, kind: "file" | "folder") =>
    creating && (
      <InlineInput
        key="create"
        indent={inputIndent(depth)}
        icon={kind === "file" ? <File className="size-3.5" /> : <Folder className="size-3.5" />}
        placeholder={kind === "file" ? "filename.ext" : "folder name"}
        initial=""
        selection={[0, 0]}
        onDone={(text) => (text === null ? files.cancelCreate() : void files.commitCreate(creating, text))}
      />
    );

  const renderEntries = (entries: FsEntry[], depth: number): ReactNode[] =>
    entries.flatMap((entry) => {
      const out: ReactNode[] = [];
      const s = tree.folders.get(entry.path);
      if (renaming?.path === entry.path) {
        out.push(
          <InlineInput
            key={`rename:${entry.path}`}
            indent={rowIndent(depth)}
            icon={entry.isDir ? <Folder className="size-3.5" /> : <FileIcon name={entry.name} />}
            placeholder=""
            initial={entry.name}
            selection={renameSelection(entry.name)}
            onDone={(text) => (text === null ? files.cancelRename() : void files.commitRename(renaming, text))}
          />,
        );
      } else {
        out.push(
          <TreeRow
            key={entry.path}
            entry={entry}
            depth={depth}
            expanded={!!s?.expanded}
            loading={!!s?.loading}
            active={entry.path === activeFile}
            revealed={entry.path === revealed}
            onClick={() => (entry.isDir ? toggle(entry.path) : onOpenFile(entry))}
            onMenu={() => (menuTarget.current = { kind: "entry", entry, search: false })}
          />,
        );
      }
      if (entry.isDir && s?.expanded) {
        if (s.children) out.push(...renderEntries(s.children, depth + 1));
        if (creating?.parent === entry.path) out.push(inlineInput(depth + 1, creating.kind));
        if (s.error)
          out.push(
            <div key={`error:${entry.path}`} className="py-0.5 text-xs text-destructive" style={{ paddingLeft: errorIndent(depth) }}>
              {s.error}
            </div>,
          );
      }
      return out;
    });

  const status = active ? statusLine(baseName(folder), search.search.results, search.search.error, search.search.searching) : null;
  const menuEntry = menu.kind === "entry" ? menu.entry : null;

  const menuItems = () => {
    if (!menuEntry) {
      return (
        <>
          <ContextMenu.Item className={item} onSelect={() => startCreate(folder, 0, "file")}>New File</ContextMenu.Item>
          <ContextMenu.Item className={item} onSelect={() => startCreate(folder, 0, "folder")}>New Folder</ContextMenu.Item>
          <ContextMenu.Separator className={sep} />
          <ContextMenu.Item className={item} disabled={!canPaste} onSelect={() => void paste(folder)}>Paste</ContextMenu.Item>
        </>
      );
    }
    const e = menuEntry;
    const inSearch = menu.kind === "entry" && menu.search;
    const depth = ancestorsBelow(folder, e.path).length;
    const common = (
      <>
        <ContextMenu.Item className={item} onSelect={() => void toClipboard(e, true)}>Cut</ContextMenu.Item>
        <ContextMenu.Item className={item} onSelect={() => void toClipboard(e, false)}>Copy</ContextMenu.Item>
      </>
    );
    const tail = (
      <>
        <ContextMenu.Separator className={sep} />
        <ContextMenu.Item className={`${item} text-destructive`} onSelect={() => void remove(e)}>Delete</ContextMenu.Item>
      </>
    );
    if (inSearch) {
      return (
        <>
          {e.isDir && (
            <ContextMenu.Item className={item} onSelect={() => { setInput(""); onFocusFolder(e); }}>Focus</ContextMenu.Item>
          )}
          <ContextMenu.Item className={item} onSelect={() => { setInput(""); void reveal(e.path); }}>Reveal in tree</ContextMenu.Item>
          <ContextMenu.Separator className={sep} />
          {common}
          <ContextMenu.Item className={item} onSelect={() => void copyPath(e)}>Copy as Path</ContextMenu.Item>
          {tail}
        </>
      );
    }
    return (
      <>
        {e.isDir && (
          <>
            <ContextMenu.Item className={item} onSelect={() => onFocusFolder(e)}>Focus</ContextMenu.Item>
            <ContextMenu.Separator className={sep} />
            <ContextMenu.Item className={item} onSelect={() => startCreate(e.path, depth + 1, "file")}>New File</ContextMenu.Item>
            <ContextMenu.Item className={item} onSelect={() => startCreate(e.path, depth + 1, "folder")}>New Folder</ContextMenu.Item>
            <ContextMenu.Separator className={sep} />
          </>
        )}
        {common}
        <ContextMenu.Item className={item} disabled={!canPaste} onSelect={() => void paste(e.isDir ? e.path : parentPath(e.path))}>
          Paste
        </ContextMenu.Item>
        <ContextMenu.Separator className={sep} />
        <ContextMenu.Item className={item} onSelect={() => files.startRename(e)}>Rename</ContextMenu.Item>
        <ContextMenu.Item className={item} onSelect={() => void copyPath(e)}>Copy as Path</ContextMenu.Item>
        {tail}
      </>
    );
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="explorer">
      <div className="flex h-7 items-center gap-1 px-2">
        {parent && (
          <Tip label={`Back to ${baseName(parent)}`}>
            <button type="button" aria-label={`Back to ${baseName(parent)}`} onClick={props.onBack} className="rounded p-0.5 hover:bg-accent">
              <ArrowLeft className="size-3.5" />
            </button>
          </Tip>
        )}
        <span className="min-w-0 flex-1 truncate text-[11px] font-semibold uppercase tracking-wide text-muted-foreground" title={folder}>
          {baseName(folder)}
        </span>
        <Tip label="Open a different folder">
          <button type="button" aria-label="Open a different folder" onClick={props.onOpenFolder} className="rounded p-0.5 hover:bg-accent">
            <FolderSearch className="size-3.5" />
          </button>
        </Tip>
      </div>
      {tree.listing === null && tree.rootError === null ? (
        <div className="px-3 py-2 text-xs text-muted-foreground">Loading…</div>
      ) : tree.rootError !== null && tree.listing === null ? (
        <div className="px-3 py-2 text-xs text-destructive">{tree.rootError}</div>
      ) : (
        <>
          <div className="relative px-2 pb-1">
            <input
              ref={box}
              value={input}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={onBoxKey}
              spellCheck={false}
              placeholder={`Search ${baseName(folder)}`}
              data-testid="explorer-search"
              className="h-6 w-full rounded border border-border bg-background px-2 pr-6 text-xs outline-none focus:border-ring"
            />
            {input && (
              <Tip label="Clear search">
                <button
                  type="button"
                  aria-label="Clear search"
                  className="absolute right-3 top-1 rounded p-0.5 hover:bg-accent"
                  onClick={() => {
                    setInput("");
                    box.current?.focus();
                  }}
                >
                  <X className="size-3" />
                </button>
              </Tip>
            )}
          </div>
          <ContextMenu.Root modal={false} onOpenChange={(open) => open && readPaste()}>
            <ContextMenu.Trigger asChild>
              <div className="min-h-0 flex-1 overflow-auto pb-2" onContextMenu={() => {
                  setMenu(menuTarget.current ?? { kind: "empty" });
                  menuTarget.current = null;
                }} data-testid="explorer-tree">
                {active ? (
                  rows.map((r, i) => (
                    <div
                      key={r.node.path}
                      ref={i === activeRow ? search.activeRowRef : undefined}
                      role="button"
                      data-testid="explorer-hit"
                      data-path={r.node.path}
                      className={`${rowBase} ${i === activeRow || r.node.path === activeFile ? "bg-accent" : ""} ${r.node.matched ? "text-foreground" : "text-muted-foreground"}`}
                      style={{ paddingLeft: rowIndent(r.depth) }}
                      onClick={() => {
                        moveTo(i);
                        selectHit(r.node);
                      }}
                      onContextMenu={() => (menuTarget.current = { kind: "entry", entry: r.node, search: true })}
                    >
                      {r.node.isDir ? (
                        r.node.children.length ? (
                          <>
                            <ChevronRight className="size-3 rotate-90" />
                            <FolderOpen className="size-3.5 shrink-0" />
                          </>
                        ) : (
                          <Folder className="ml-4 size-3.5 shrink-0" />
                        )
                      ) : (
                        <span className="ml-4"><FileIcon name={r.node.name} /></span>
                      )}
                      <span className="truncate">
                        {highlight(r.node.name, query).map((p, k) =>
                          p.hit ? <mark key={k} className="bg-transparent font-bold text-inherit underline">{p.text}</mark> : <span key={k}>{p.text}</span>,
                        )}
                      </span>
                    </div>
                  ))
                ) : (
                  <>
                    {renderEntries(tree.listing ?? [], 0)}
                    {creating?.parent === folder && inlineInput(0, creating.kind)}
                  </>
                )}
                {status !== null && (
                  <div className="px-3 py-1 text-[11px] text-muted-foreground" data-testid="explorer-status">{status}</div>
                )}
              </div>
            </ContextMenu.Trigger>
            <ContextMenu.Portal>
              <ContextMenu.Content collisionPadding={EDGE}
                className={`z-50 min-w-44 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md ${CONTEXT_MENU_FIT}`}
                data-testid="explorer-menu"
                // An inline input opened from the menu keeps the focus.
                onCloseAutoFocus={(e) => e.preventDefault()}
              >
                {menuItems()}
              </ContextMenu.Content>
            </ContextMenu.Portal>
          </ContextMenu.Root>
        </>
      )}
    </div>
  );
}

function TreeRow(p: {
  entry: FsEntry;
  depth: number;
  expanded: boolean;
  loading: boolean;
  active: boolean;
  revealed: boolean;
  onClick(): void;
  onMenu(): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (p.revealed) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [p.revealed]);
  const { entry } = p;
  return (
    <div
      ref={ref}
      role="button"
      data-testid="explorer-row"
      data-path={entry.path}
      className={`${rowBase} ${p.active ? "bg-accent" : ""} ${p.revealed ? "ring-1 ring-ring" : ""}`}
      style={{ paddingLeft: rowIndent(p.depth) }}
      onClick={p.onClick}
      onContextMenu={p.onMenu}
    >
      {entry.isDir ? (
        <>
          <ChevronRight className={`size-3 shrink-0 transition-transform ${p.expanded ? "rotate-90" : ""}`} />
          {p.expanded ? <FolderOpen className="size-3.5 shrink-0" /> : <Folder className="size-3.5 shrink-0" />}
        </>
      ) : (
        <span className="ml-4"><FileIcon name={entry.name} /></span>
      )}
      <span className="truncate">{entry.name}</span>
      {p.loading && <Loader2 className="size-3 shrink-0 animate-spin" />}
    </div>
  );
}

function InlineInput(p: {
  indent: number;
  icon: ReactNode;
  placeholder: string;
  initial: string;
  selection: [number, number];
  onDone(text: string | null): void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  // An input's selection stays the same while it is open: focused and selected once.
  const [from, to] = p.selection;
  useEffect(() => {
    ref.current?.focus();
    ref.current?.setSelectionRange(from, to);
  }, [from, to]);
  const finish = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    p.onDone(text);
  };
  return (
    <div className="flex h-6 items-center gap-1 pr-2" style={{ paddingLeft: p.indent }}>
      {p.icon}
      <input
        ref={ref}
        defaultValue={p.initial}
        placeholder={p.placeholder}
        spellCheck={false}
        data-testid="explorer-input"
        className="h-5 min-w-0 flex-1 rounded border border-ring bg-background px-1 text-xs outline-none"
        onKeyDown={(e) => {
          if (e.key === "Enter") finish(e.currentTarget.value);
          else if (e.key === "Escape") finish(null);
        }}
        onBlur={(e) => finish(e.currentTarget.value)}
      />
    </div>
  );
}
