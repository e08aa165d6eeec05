// The explorer section: one local folder as a tree that follows the disk, with file operations and name search.
import * as ContextMenu from "@radix-ui/react-context-menu";
import {
  ArrowLeft, ChevronRight, File, FileCode, Folder, FolderOpen, FolderSearch, Loader2, X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { listen } from "../bridge";
import { invoke } from "../lib/commands";
import { failureText } from "../lib/failure";
import { Tip } from "../lib/Tip";
import { useSidePanel } from "../layout/sidePanel";
import {
  HIT_LIMIT, REPOLL_MS, REVEAL_MS, SEARCH_DELAY_MS, activeRowAfter, ancestorsBelow, baseName, changePlan, deletePrompt, errorIndent,
  flattenHits, highlight, hitTree, inputIndent, joinPath, parentPath, pruneFolderStates,
  renameSelection, rowIndent, searchActive, searchQuery, statusLine, validName, type FolderState, type FsEntry,
  type SearchResults,
} from "./model";

export const FS_CHANGED_EVENT = "fs://changed";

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

const afterNextPaint = () =>
  new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))));

type Creating = { parent: string; depth: number; kind: "file" | "folder" };
type Renaming = { path: string; parent: string; isDir: boolean };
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
  const [listing, setListing] = useState<FsEntry[] | null>(null);
  const [rootError, setRootError] = useState<string | null>(null);
  const [states, setStates] = useState<Map<string, FolderState>>(new Map());
  const statesRef = useRef(states);
  statesRef.current = states;
  const [creating, setCreating] = useState<Creating | null>(null);
  const [renaming, setRenaming] = useState<Renaming | null>(null);
  const [revealed, setRevealed] = useState<string | null>(null);
  const [canPaste, setCanPaste] = useState(false);
  const [version, setVersion] = useState(0);
  const [menu, setMenu] = useState<Menu>({ kind: "empty" });
  // Set by a row as the right-click bubbles up to the tree, which opens the menu for it (or for the empty area).
  const menuTarget = useRef<Menu | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const setState = (path: string, f: (s: FolderState | undefined) => FolderState | undefined) =>
    setStates((m) => {
      const next = new Map(m);
      const v = f(m.get(path));
      if (v) next.set(path, v);
      else next.delete(path);
      return next;
    });

  useEffect(() => {
    invoke("list_dir", { path: folder }).then(
      (l) => alive.current && setListing(l),
      (e) => alive.current && setRootError(failureText(e)),
    );
  }, [folder]);

  const expand = useCallback(async (path: string) => {
    setState(path, (s) => ({ expanded: true, loading: true, children: s?.children ?? null, error: null }));
    try {
      const children = await invoke("list_dir", { path });
      if (!alive.current) return;
      setStates((m) => {
        const next = pruneFolderStates(m, path, children);
        next.set(path, { expanded: true, loading: false, children, error: null });
        return next;
      });
    } catch (e) {
      if (!alive.current) return;
      setState(path, (s) => ({ expanded: s?.expanded ?? true, loading: false, children: s?.children ?? null, error: failureText(e) }));
    }
  }, []);

  const refreshRoot = useCallback(async () => {
    try {
      const l = await invoke("list_dir", { path: folder });
      if (!alive.current) return;
      setListing(l);
      setRootError(null);
      setStates((m) => pruneFolderStates(m, folder, l));
    } catch (e) {
      toast.error("Failed to refresh folder", { description: failureText(e) });
    }
  }, [folder]);

  const refresh = useCallback((path: string) => (path === folder ? refreshRoot() : expand(path)), [folder, refreshRoot, expand]);

  const readPaste = useCallback(() => {
    invoke("clipboard_files").then(
      (c) => alive.current && setCanPaste(c.paths.length > 0),
      () => alive.current && setCanPaste(false),
    );
  }, []);
  useEffect(readPaste, [readPaste]);

  // The disk: change reports while the watch holds, a full refresh on focus when it could not be set up.
  useEffect(() => {
    let watching = false;
    let gone = false;
    let onFocus: (() => void) | null = null;
    const unlisten = listen<string[]>(FS_CHANGED_EVENT, (changed) => {
      if (!Array.isArray(changed)) return;
      setVersion((v) => v + 1);
      const plan = changePlan(changed, folder, statesRef.current);
      if (plan.refreshRoot) void refreshRoot();
      for (const p of plan.reload) void expand(p);
      for (const p of plan.forget) setState(p, (s) => s && { ...s, children: null });
    });
    invoke("watch_folder", { path: folder }).then(
      () => {
        // A watch that answers after this folder went away is left to the next folder's own watch call.
        if (!gone) watching = true;
      },
      (e) => {
        console.error("Couldn't watch folder:", e);
        if (gone) return;
        onFocus = () => {
          void refreshRoot();
          for (const [p, s] of statesRef.current) if (s.expanded) void expand(p);
          invoke("invalidate_search_index").then(() => alive.current && setVersion((v) => v + 1), () => {});
        };
        window.addEventListener("focus", onFocus);
      },
    );
    return () => {
      gone = true;
      unlisten();
      if (onFocus) window.removeEventListener("focus", onFocus);
      if (watching) void invoke("unwatch_folder").catch(() => {});
    };
  }, [folder, refreshRoot, expand]);

  useEffect(() => {
    window.addEventListener("focus", readPaste);
    return () => window.removeEventListener("focus", readPaste);
  }, [readPaste]);

  const toggle = (path: string) => {
    const s = states.get(path);
    if (s?.expanded) setState(path, () => ({ ...s, expanded: false }));
    else void expand(path);
  };

  const startCreate = (parentDir: string, depth: number, kind: "file" | "folder") => {
    setRenaming(null);
    // The inline input lives in the tree, which a search hides.
    setInput("");
    if (parentDir !== folder && !states.get(parentDir)?.expanded)
      setState(parentDir, (s) => ({ expanded: true, loading: false, children: s?.children ?? null, error: s?.error ?? null }));
    setCreating({ parent: parentDir, depth, kind });
  };

  const commitCreate = async (c: Creating, text: string) => {
    setCreating(null);
    const name = validName(text);
    if (!name) return;
    try {
      await invoke(c.kind === "file" ? "create_file" : "create_dir", { path: joinPath(c.parent, name) });
      await refresh(c.parent);
    } catch (e) {
      toast.error(`Failed to create ${c.kind}`, { description: failureText(e) });
    }
  };

  const startRename = (entry: FsEntry) => {
    setCreating(null);
    setRenaming({ path: entry.path, parent: parentPath(entry.path), isDir: entry.isDir });
  };

  const commitRename = async (r: Renaming, text: string) => {
    setRenaming(null);
    const name = validName(text);
    if (!name) return;
    const to = joinPath(r.parent, name);
    if (to === r.path) return;
    try {
      await invoke("rename_path", { from: r.path, to });
      props.onRenamed(r.path, to);
      await refresh(r.parent);
    } catch (e) {
      toast.error("Failed to rename", { description: failureText(e) });
    }
  };

  const remove = async (entry: FsEntry) => {
    // The confirmation box holds the page until it is answered: let the menu close on screen first.
    await afterNextPaint();
    if (!alive.current || !window.confirm(deletePrompt(entry))) return;
    try {
      await invoke("delete_path", { path: entry.path, isDir: entry.isDir });
      props.onDeleted(entry.path);
      await refresh(parentPath(entry.path));
    } catch (e) {
      toast.error("Failed to delete", { description: failureText(e) });
    }
  };

  const copyPath = (entry: FsEntry) =>
    navigator.clipboard
      .writeText(entry.path)
      .catch((e) => toast.error("Failed to copy path", { description: failureText(e) }));

  const toClipboard = async (entry: FsEntry, cut: boolean) => {
    try {
      await invoke("clipboard_copy_files", { paths: [entry.path], cut });
      setCanPaste(true);
    } catch (e) {
      toast.error(cut ? "Failed to cut" : "Failed to copy", { description: failureText(e) });
    }
  };

  const paste = async (destDir: string) => {
    try {
      const out = await invoke("paste_files", { destDir });
      await refresh(destDir);
      if (out.failed.length) {
        const title = out.created.length
          ? `Pasted ${out.created.length}, skipped ${out.failed.length}`
          : "Nothing could be pasted";
        toast.warning(title, { description: out.failed.join(", ") });
      }
    } catch (e) {
      toast.error("Failed to paste", { description: failureText(e) });
    }
    readPaste();
  };

  const revealTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (revealTimer.current && clearTimeout(revealTimer.current)), []);
  const reveal = async (path: string) => {
    for (const a of ancestorsBelow(folder, path)) await expand(a);
    if (!alive.current) return;
    setRevealed(path);
    if (revealTimer.current) clearTimeout(revealTimer.current);
    revealTimer.current = setTimeout(() => alive.current && setRevealed(null), REVEAL_MS);
  };

  // Search.
  const [input, setInput] = useState("");
  const [results, setResults] = useState<SearchResults | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const [activeRow, setActiveRow] = useState(0);
  const box = useRef<HTMLInputElement>(null);
  const query = searchQuery(input);
  const active = searchActive(input);

  // Ctrl+P while the side panel is shut opens it first: the box takes the keys once it shows.
  const panel = useSidePanel();
  const panelRef = useRef(panel);
  panelRef.current = panel;
  const [focusWhenShown, setFocusWhenShown] = useState(false);
  const focusBox = () => {
    box.current?.focus();
    box.current?.select();
  };
  useEffect(() => {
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
  }, []);
  useEffect(() => {
    if (!focusWhenShown || panel.hidden) return;
    setFocusWhenShown(false);
    focusBox();
  }, [focusWhenShown, panel.hidden]);

  useEffect(() => {
    if (!active) {
      setResults(null);
      setSearchError(null);
      setSearching(false);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | null = null;
    let current = true;
    const ask = () => {
      setSearching(true);
      invoke("search_paths", { root: folder, query, limit: HIT_LIMIT }).then(
        (r) => {
          if (!current) return;
          setResults(r);
          setSearchError(null);
          setSearching(false);
          if (r.indexing) timer = setTimeout(ask, REPOLL_MS);
        },
        (e) => {
          if (!current) return;
          setResults(null);
          setSearchError(failureText(e));
          setSearching(false);
        },
      );
    };
    timer = setTimeout(ask, SEARCH_DELAY_MS);
    return () => {
      current = false;
      if (timer) clearTimeout(timer);
    };
  }, [active, query, folder, version]);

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

  const selectHit = (entry: FsEntry) => {
    if (entry.isDir) {
      setInput("");
      onFocusFolder(entry);
    } else {
      onOpenFile(entry);
    }
  };

  const onBoxKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      if (input) setInput("");
      else box.current?.blur();
    } else if (e.key === "ArrowDown" && rows.length) {
      e.preventDefault();
      moveTo(Math.min(activeRow + 1, rows.length - 1));
    } else if (e.key === "ArrowUp" && rows.length) {
      e.preventDefault();
      moveTo(Math.max(activeRow - 1, 0));
    } else if (e.key === "Enter" && rows.length) {
      const r = rows[activeRow] ?? rows[0];
      // The opened file takes the keys, not the box.
      if (!r.node.isDir) box.current?.blur();
      selectHit(r.node);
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
        onDone={(text) => (text === null ? setCreating(null) : void commitCreate(creating, text))}
      />
    );

  const renderEntries = (entries: FsEntry[], depth: number): ReactNode[] =>
    entries.flatMap((entry) => {
      const out: ReactNode[] = [];
      const s = states.get(entry.path);
      if (renaming?.path === entry.path) {
        out.push(
          <InlineInput
            key={`rename:${entry.path}`}
            indent={rowIndent(depth)}
            icon={entry.isDir ? <Folder className="size-3.5" /> : <FileIcon name={entry.name} />}
            placeholder=""
            initial={entry.name}
            selection={renameSelection(entry.name)}
            onDone={(text) => (text === null ? setRenaming(null) : void commitRename(renaming, text))}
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

  const status = active ? statusLine(baseName(folder), results, searchError, searching) : null;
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
        <ContextMenu.Item className={item} onSelect={() => startRename(e)}>Rename</ContextMenu.Item>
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
      {listing === null && rootError === null ? (
        <div className="px-3 py-2 text-xs text-muted-foreground">Loading…</div>
      ) : rootError !== null && listing === null ? (
        <div className="px-3 py-2 text-xs text-destructive">{rootError}</div>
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
                      ref={i === activeRow ? activeRowRef : undefined}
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
                    {renderEntries(listing ?? [], 0)}
                    {creating?.parent === folder && inlineInput(0, creating.kind)}
                  </>
                )}
                {status !== null && (
                  <div className="px-3 py-1 text-[11px] text-muted-foreground" data-testid="explorer-status">{status}</div>
                )}
              </div>
            </ContextMenu.Trigger>
            <ContextMenu.Portal>
              <ContextMenu.Content className="z-50 min-w-44 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md"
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
  useEffect(() => {
    ref.current?.focus();
    ref.current?.setSelectionRange(p.selection[0], p.selection[1]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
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
