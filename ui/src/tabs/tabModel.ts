// The editor's tabs: records, untitled numbering, restore from the last session, and the session record.
import { followNames, scanBindParameters, storedParams, syncParameters, type PageParam, type ParamsAway, type QueryParam } from "./params";
import { bindNamesOf, versionOf, type TabText } from "./tabText";

export interface Tab {
  id: string;
  title: string;
  sql: TabText;
  dirty: boolean;
  filePath?: string;
  encoding?: string;
  /** What the tab has seen of its file, as the back end stamps it; a save of the file sends it back. */
  stamp?: string;
  params: PageParam[];
  /** Values of names that left the text, for when they come back. */
  away?: ParamsAway;
}

export interface RestoredTab {
  id: string;
  title: string;
  sql: string;
  dirty: boolean;
  filePath: string | null;
  encoding: string | null;
  params: QueryParam[];
  viewState: unknown;
  detached: boolean;
  stamp: string | null;
}

export interface RestoredSession {
  tabs: RestoredTab[];
  activeTabId: string | null;
  layout: Record<string, string> | null;
  sidebarOpen: boolean | null;
  dropped: string[];
}

export interface SessionTab {
  id: string;
  title: string;
  filePath: string | null;
  dirty: boolean;
  encoding: string | null;
  params: QueryParam[];
  viewState: unknown;
  stamp: string | null;
}

export interface Session {
  tabs: SessionTab[];
  activeTabId: string | null;
  layout: Record<string, string>;
  sidebarOpen: boolean | null;
}

/**
 * The view state of each tab, as the session records it. The editor may put off saving the shown tab's until one is
 * read, so that a key or a move costs no more than telling it how.
 */
export class ViewStates extends Map<string, unknown> {
  private pending: (() => void) | null = null;

  /** Saves the shown tab's view state with `save` before the next read; null: nothing is owed. */
  putOff(save: (() => void) | null): void {
    this.pending = save;
  }

  override get(id: string): unknown {
    const save = this.pending;
    if (save) {
      this.pending = null;
      save();
    }
    return super.get(id);
  }
}

export const SAMPLE_QUERY = [
  "SELECT hp.PARTY_NAME           AS VENDOR_NAME,",
  "       ps.SEGMENT1             AS SUPPLIER_NUMBER,",
  "       pss.VENDOR_SITE_CODE,",
  "       aia.INVOICE_NUM,",
  "       aia.INVOICE_DATE,",
  "       aia.INVOICE_AMOUNT,",
  "       aia.INVOICE_CURRENCY_CODE",
  "FROM   AP_INVOICES_ALL           aia",
  "JOIN   POZ_SUPPLIERS             ps  ON ps.VENDOR_ID       = aia.VENDOR_ID",
  "JOIN   HZ_PARTIES                hp  ON hp.PARTY_ID        = ps.PARTY_ID",
  "JOIN   POZ_SUPPLIER_SITES_ALL_M  pss ON pss.VENDOR_SITE_ID = aia.VENDOR_SITE_ID",
  "WHERE  aia.INVOICE_DATE BETWEEN :date_from AND :date_to",
  "AND    (:vendor_name IS NULL OR UPPER(hp.PARTY_NAME) LIKE UPPER('%' || :vendor_name || '%'))",
  "AND    (:min_amount IS NULL OR aia.INVOICE_AMOUNT >= :min_amount)",
  "ORDER BY hp.PARTY_NAME, aia.INVOICE_DATE DESC",
].join("\n");

export const newTabId = () => `tab-${crypto.randomUUID()}`;

/** Hands out the numbers of untitled tabs; every created tab takes one, even when it is renamed right after. */
export class UntitledCounter {
  constructor(public next = 1) {}
  take(): number {
    return this.next++;
  }
}

export function createTab(counter: UntitledCounter, sql = "", makeId: () => string = newTabId): Tab {
  return {
    id: makeId(),
    title: `untitled-${counter.take()}.sql`,
    sql,
    dirty: false,
    params: syncParameters(sql, []),
  };
}

/** 1 plus the largest N of the titles "untitled-N.sql" (any case), or 1. */
export function nextUntitledNumber(titles: string[]): number {
  let max = 0;
  for (const t of titles) {
    const m = /^untitled-(\d+)\.sql$/i.exec(t);
    if (m) max = Math.max(max, Number(m[1]));
  }
  return max + 1;
}

export interface InitialTabs {
  tabs: Tab[];
  activeTabId: string | null;
  counter: UntitledCounter;
  viewStates: ViewStates;
}

const nonEmpty = (s: string | null | undefined) => (typeof s === "string" && s !== "" ? s : undefined);

/** The tab state a page starts with, from the restored session or none. */
export function initialTabs(restored: RestoredSession | null): InitialTabs {
  const viewStates = new ViewStates();
  const tabs: Tab[] = (restored?.tabs ?? []).map((rt) => {
    const stored: PageParam[] = rt.params.map((p, k) => ({ ...p, id: `session-${rt.id}-${k}` }));
    if (rt.viewState !== null && rt.viewState !== undefined) viewStates.set(rt.id, rt.viewState);
    return {
      id: rt.id,
      title: rt.title,
      sql: rt.sql,
      dirty: rt.dirty,
      filePath: nonEmpty(rt.filePath),
      encoding: nonEmpty(rt.encoding),
      stamp: nonEmpty(rt.stamp),
      ...followNames(scanBindParameters(rt.sql), { params: stored }),
    };
  });
  let counter: UntitledCounter;
  if (tabs.length > 0) {
    counter = new UntitledCounter(nextUntitledNumber(tabs.map((t) => t.title)));
  } else {
    counter = new UntitledCounter(1);
    const sample = createTab(counter, SAMPLE_QUERY);
    tabs.push({ ...sample, title: "untitled-1.sql" });
  }
  const wanted = restored?.activeTabId ?? null;
  const activeTabId = wanted !== null && tabs.some((t) => t.id === wanted) ? wanted : tabs[0].id;
  return { tabs, activeTabId, counter, viewStates };
}

export interface Toast {
  title: string;
  description: string;
}

/** The warnings shown once after a restore: tabs that could not be reopened, files gone from disk. */
export function restoreWarnings(restored: RestoredSession | null): Toast[] {
  if (!restored) return [];
  const out: Toast[] = [];
  const dropped = restored.dropped;
  if (dropped.length > 0) {
    out.push({
      title: dropped.length === 1 ? `Couldn't reopen ${dropped[0]}` : `Couldn't reopen ${dropped.length} tabs`,
      description: dropped.join(", "),
    });
  }
  const detached = restored.tabs.filter((t) => t.detached);
  if (detached.length > 0) {
    out.push({
      title:
        detached.length === 1
          ? `${detached[0].title} is no longer on disk`
          : `${detached.length} files are no longer on disk`,
      description: "Their contents were kept as unsaved changes.",
    });
  }
  return out;
}

// ---- operations on the list

export interface TabList {
  tabs: Tab[];
  activeTabId: string | null;
}

export function closeTab(s: TabList, id: string): TabList {
  const tabs = s.tabs.filter((t) => t.id !== id);
  if (s.activeTabId !== id) return { tabs, activeTabId: s.activeTabId };
  return { tabs, activeTabId: tabs.length > 0 ? tabs[tabs.length - 1].id : null };
}

export function closeOthers(s: TabList, id: string): TabList {
  return { tabs: s.tabs.filter((t) => t.id === id), activeTabId: id };
}

export function closeToRight(s: TabList, id: string): TabList {
  const at = s.tabs.findIndex((t) => t.id === id);
  if (at < 0) return s;
  const tabs = s.tabs.slice(0, at + 1);
  const activeKept = tabs.some((t) => t.id === s.activeTabId);
  return { tabs, activeTabId: activeKept ? s.activeTabId : id };
}

/**
 * The list after the person edited the active tab's text: the tab is dirty and its parameters follow the text's
 * names. The editor hands on the same edited text while a key leaves its names as they are, so for a tab already
 * dirty such a key leaves the list as it is, and nothing on the page draws again.
 */
export function editActiveText(s: TabList, sql: TabText): TabList {
  const active = s.tabs.find((t) => t.id === s.activeTabId);
  if (!active || (active.sql === sql && active.dirty)) return s;
  const edited = { ...active, sql, dirty: true, ...followNames(bindNamesOf(sql), active) };
  return { ...s, tabs: s.tabs.map((t) => (t === active ? edited : t)) };
}

/**
 * The list after a tab was written to a file: the tab takes the path, title, encoding and the file's new stamp, and
 * is clean unless its text now reads otherwise than the text written, which `written` stands for (`versionOf`): an
 * edit made while the write ran, though the tab may hold the same object.
 */
export function markSaved(
  s: TabList, id: string, path: string, title: string, encoding: string, written: unknown, stamp?: string,
): TabList {
  return {
    ...s,
    tabs: s.tabs.map((t) =>
      t.id === id
        ? { ...t, filePath: path, title, encoding, stamp, dirty: t.dirty && versionOf(t.sql) !== written }
        : t,
    ),
  };
}

/** The list after the tab took `stamp` as what it has seen of its file. */
export function setStamp(s: TabList, id: string, stamp: string): TabList {
  return { ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, stamp } : t)) };
}

/** A path's last part, split at "/" and "\"; the whole path when no part is left. */
export function fileTitle(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function sessionRecord(
  s: TabList,
  viewStates: ReadonlyMap<string, unknown>,
  layout: Record<string, string>,
  sidebarOpen: boolean | null,
): Session {
  return {
    tabs: s.tabs.map((t) => ({
      id: t.id,
      title: t.title,
      filePath: t.filePath ?? null,
      dirty: t.dirty,
      encoding: t.encoding ?? null,
      params: storedParams(t.away ? [...t.params, ...t.away.values()] : t.params),
      viewState: viewStates.get(t.id) ?? null,
      stamp: t.stamp ?? null,
    })),
    activeTabId: s.activeTabId,
    layout,
    sidebarOpen,
  };
}

/** A tab whose buffer the back end must keep whatever its size. */
export const isEssential = (t: Tab) => t.dirty || !t.filePath;
