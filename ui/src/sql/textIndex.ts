// What the page reads of the editor's text on every key (where statements and PL/SQL units end, the bind parameters),
// kept per chunk of whole lines and brought up to date from the text's changes. A change scans the chunks it touched
// again, and the chunks after them only while the scan's state at their start differs from before (a quote that
// opens a literal, or a word that opens a unit, carries on to the end). Each chunk keeps its scan per start state, so
// a quote typed and taken back again costs a walk over the chunks, not a second scan of the text after it.
import { SCAN_START, scanOut, scanSql, type ScanState } from "./sqlScan";
import type { Statement, StatementFinder, StatementRange } from "./statements";

/** The text as the index reads it. Offsets count characters, with each line break as it is in the text. */
export interface IndexedText {
  lineCount(): number;
  /** Lines `from` to `to` (1-based, inclusive), each with its line break; the text's last line has none. */
  lines(from: number, to: number): string;
  length(): number;
  /** The characters from `start` to `end`, also where an offset falls between the two characters of a line break. */
  slice(start: number, end: number): string;
}

/** One change as the editor reports it: the lines `startLine` to `endLine`, as they were, now hold `text`. */
export interface LineChange {
  startLine: number;
  endLine: number;
  text: string;
}

interface ChunkScan {
  end: ScanState;
  /** Offsets within the chunk of the characters that end statements, and whether each ends a unit. */
  ends: number[];
  units: boolean[];
  names: string[];
}

interface Chunk {
  lines: number;
  chars: number;
  /** Nothing but whitespace. */
  blank: boolean;
  stateIn: ScanState;
  scans: Map<ScanState, ChunkScan>;
  /** Changed since its text was last read. */
  stale: boolean;
}

// Chunks of this many lines keep a key's scan short and the walk over the chunks of a large file cheap.
export const CHUNK_LINES = 256;
// The scans a chunk keeps, for as many start states: a quote typed and taken back needs two.
const SCANS_KEPT = 8;
// Blank text is read this many characters at a time when a statement's ends are trimmed.
const TRIM_BLOCK = 512;

const NOT_BLANK = /\S/;
const LAST_NOT_BLANK = /\S\s*$/;

export const sameNames = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, k) => x === b[k]);

const lineBreaks = (text: string) => {
  let n = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
  return n;
};

// The first index of a sorted list whose value is at least x.
function lowerBound(xs: ArrayLike<number>, x: number): number {
  let lo = 0;
  let hi = xs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export class TextIndex implements StatementFinder {
  private chunks: Chunk[] = [];
  private lineStarts = new Int32Array(0);
  private charStarts = new Int32Array(0);
  private startsKnown = false;
  private names: string[] = [];
  // The names that the chunks one change took out gave, in order; null after more changes at once, or a reset, when
  // all of them are summed up again.
  private replaced: string[] | null = null;

  constructor(
    private readonly text: IndexedText,
    private readonly chunkLines = CHUNK_LINES,
  ) {
    this.reset();
  }

  /** Reads the whole text again (after it was replaced). */
  reset(): void {
    const count = this.text.lineCount();
    this.chunks = [];
    for (let line = 1; line <= count; line += this.chunkLines) this.chunks.push(this.staleChunk(Math.min(this.chunkLines, count - line + 1)));
    this.startsKnown = false;
    this.replaced = null;
    this.rescan(0);
  }

  /**
   * Follows changes of the text, each given in the text's lines as they were after the changes before it (the
   * editor reports one edit's changes from the bottom up, and the edits of one operation one after another).
   */
  apply(changes: readonly LineChange[]): void {
    if (changes.length === 0) return;
    this.replaced = changes.length === 1 ? [] : null;
    let first = this.chunks.length;
    for (const c of changes) {
      const lo = this.chunkOfLine(c.startLine);
      const hi = this.chunkOfLine(c.endLine);
      let lines = c.startLine - c.endLine + lineBreaks(c.text);
      for (let i = lo; i <= hi; i++) lines += this.chunks[i].lines;
      this.replace(lo, hi - lo + 1, this.split(lines));
      // Chunks after the change only move; those from the first changed one on are read again.
      first = Math.min(first, lo);
    }
    this.rescan(first);
  }

  /** The names of the bind parameters, each once, in order of first appearance. */
  get bindNames(): readonly string[] {
    return this.names;
  }

  /** The statement or unit that the cursor stands in (whitespace at both ends left out). */
  statementAt(offset: number): Statement {
    return this.statementAround(offset).statement;
  }

  /** The statement that the cursor stands in, and a stretch of the text from its start or the cursor's to its end or the cursor's. */
  statementAround(offset: number): { statement: Statement; from: number; to: number } {
    const n = this.text.length();
    const cursor = Math.max(0, Math.min(offset, n));
    const sep = this.endFrom(cursor - 1);
    const end = sep < 0 ? n : sep;
    const before = this.endBefore(end);
    const start = before + 1;
    const to = sep < 0 ? n : sep + 1;
    const chosen = this.statement(start, sep);
    if (chosen.end > chosen.start) return { statement: chosen, from: start, to };
    for (let e = before; e >= 0; ) {
      const s = this.endBefore(e) + 1;
      const r = this.statement(s, e);
      if (r.end > r.start) return { statement: r, from: s, to };
      e = s - 1;
    }
    for (let s = sep; s >= 0; ) {
      const next = this.endFrom(s + 1);
      const r = this.statement(s + 1, next);
      if (r.end > r.start) return { statement: r, from: start, to: next < 0 ? n : next + 1 };
      s = next;
    }
    return { statement: chosen, from: start, to };
  }

  private staleChunk(lines: number): Chunk {
    return { lines, chars: 0, blank: true, stateIn: SCAN_START, scans: new Map(), stale: true };
  }

  // Stale chunks holding `lines` lines between them, none longer than a chunk; at least one, for an empty text.
  private split(lines: number): Chunk[] {
    const out: Chunk[] = [];
    const pieces = Math.max(1, Math.ceil(lines / this.chunkLines));
    for (let k = 0; k < pieces; k++) out.push(this.staleChunk(Math.floor((lines * (k + 1)) / pieces) - Math.floor((lines * k) / pieces)));
    return out;
  }

  // Takes `count` chunks out from `at` and puts `by` in their place, keeping what the chunks taken out gave.
  private replace(at: number, count: number, by: Chunk[]): void {
    for (const c of this.chunks.slice(at, at + count)) if (this.replaced && !c.stale) this.replaced.push(...this.scanOf(c).names);
    this.chunks.splice(at, count, ...by);
    this.startsKnown = false;
  }

  private ensureStarts(): void {
    if (this.startsKnown) return;
    const n = this.chunks.length;
    if (this.lineStarts.length !== n) {
      this.lineStarts = new Int32Array(n);
      this.charStarts = new Int32Array(n);
    }
    let line = 1;
    let char = 0;
    for (let i = 0; i < n; i++) {
      this.lineStarts[i] = line;
      this.charStarts[i] = char;
      line += this.chunks[i].lines;
      char += this.chunks[i].chars;
    }
    this.startsKnown = true;
  }

  private chunkOfLine(line: number): number {
    this.ensureStarts();
    return Math.max(0, lowerBound(this.lineStarts, line + 1) - 1);
  }

  private chunkOfOffset(offset: number): number {
    this.ensureStarts();
    return Math.max(0, lowerBound(this.charStarts, offset + 1) - 1);
  }

  private scanOf(c: Chunk): ChunkScan {
    return c.scans.get(c.stateIn)!;
  }

  // Makes chunk i's scan the one for a start state, reading its text when it has none for that state.
  private scanned(i: number, stateIn: ScanState): ChunkScan {
    const c = this.chunks[i];
    if (c.stale || !c.scans.has(stateIn)) {
      this.ensureStarts();
      const text = this.text.lines(this.lineStarts[i], this.lineStarts[i] + c.lines - 1);
      if (c.stale) {
        c.scans.clear();
        c.chars = text.length;
        c.blank = !NOT_BLANK.test(text);
        c.stale = false;
      }
      if (c.scans.size >= SCANS_KEPT) c.scans.delete(c.scans.keys().next().value!);
      const out = scanOut();
      c.scans.set(stateIn, { end: scanSql(text, stateIn, out), ...out });
    }
    c.stateIn = stateIn;
    return c.scans.get(stateIn)!;
  }

  // Brings every chunk from `first` on up to date: its text where it changed, its scan state where the chunk before
  // ends in another state than before; then the names.
  private rescan(first: number): void {
    this.mergeSmall(first);
    // One change leaves its chunks side by side.
    let lastStale = first - 1;
    if (this.replaced) while (this.chunks[lastStale + 1]?.stale) lastStale++;
    else this.chunks.forEach((c, i) => c.stale && (lastStale = i));
    let state = first > 0 ? this.scanOf(this.chunks[first - 1]).end : SCAN_START;
    let carriedOn = false;
    for (let i = first; i < this.chunks.length; i++) {
      if (i > lastStale) {
        if (this.chunks[i].stateIn === state) break;
        carriedOn = true;
      }
      state = this.scanned(i, state).end;
    }
    this.startsKnown = false;
    // When the change's chunks give the names the ones they replaced gave, and no chunk after them changed, the
    // names stand.
    const kept =
      this.replaced !== null &&
      !carriedOn &&
      sameNames(this.replaced, this.chunks.slice(first, lastStale + 1).flatMap((c) => this.scanOf(c).names));
    if (!kept) this.summarise();
  }

  // A chunk left small by deletions is joined to the next one, so that many edits leave no crowd of small chunks.
  private mergeSmall(first: number): void {
    for (let i = first; i < this.chunks.length - 1; i++) {
      const c = this.chunks[i];
      if (!c.stale) break;
      const next = this.chunks[i + 1];
      const small = this.chunkLines / 4;
      if (c.lines + next.lines <= this.chunkLines && (c.lines < small || next.lines < small)) {
        this.replace(i, 2, [this.staleChunk(c.lines + next.lines)]);
        i--;
      }
    }
  }

  private summarise(): void {
    const seen = new Set<string>();
    const names: string[] = [];
    for (const c of this.chunks) {
      for (const name of this.scanOf(c).names) {
        if (!seen.has(name)) {
          seen.add(name);
          names.push(name);
        }
      }
    }
    this.names = names;
  }

  /** The first statement end at or after x, or -1. */
  private endFrom(x: number): number {
    for (let i = this.chunkOfOffset(Math.max(0, x)); i < this.chunks.length; i++) {
      const base = this.charStarts[i];
      const at = this.scanOf(this.chunks[i]).ends;
      const k = lowerBound(at, x - base);
      if (k < at.length) return base + at[k];
    }
    return -1;
  }

  /** The last statement end before x, or -1. */
  private endBefore(x: number): number {
    if (x <= 0) return -1;
    for (let i = this.chunkOfOffset(x - 1); i >= 0; i--) {
      const base = this.charStarts[i];
      const at = this.scanOf(this.chunks[i]).ends;
      const k = lowerBound(at, x - base);
      if (k > 0) return base + at[k - 1];
    }
    return -1;
  }

  // The statement from `start` to the end at `end` (-1: the text's end), trimmed, and whether it is a unit.
  private statement(start: number, end: number): Statement {
    let unit: boolean;
    if (end < 0) {
      unit = this.scanOf(this.chunks[this.chunks.length - 1]).end[0] === "u";
    } else {
      const i = this.chunkOfOffset(end);
      const scan = this.scanOf(this.chunks[i]);
      unit = scan.units[lowerBound(scan.ends, end - this.charStarts[i])];
    }
    return { ...this.trimmed(start, end < 0 ? this.text.length() : end), unit };
  }

  // The range from start to end less the whitespace at both ends; {end, end} when it is all whitespace.
  private trimmed(start: number, end: number): StatementRange {
    const s = this.firstNotBlank(start, end);
    return s < 0 ? { start: end, end } : { start: s, end: this.lastNotBlank(s, end) + 1 };
  }

  // The first character from `from` to `to` that is not whitespace, or -1. Blank chunks are passed over unread.
  private firstNotBlank(from: number, to: number): number {
    for (let x = from; x < to; ) {
      const i = this.chunkOfOffset(x);
      const chunkEnd = this.charStarts[i] + this.chunks[i].chars;
      if (this.chunks[i].blank && chunkEnd > x) {
        x = chunkEnd;
        continue;
      }
      const y = Math.min(to, x + TRIM_BLOCK);
      const k = this.text.slice(x, y).search(NOT_BLANK);
      if (k >= 0) return x + k;
      x = y;
    }
    return -1;
  }

  // The last character before `to` that is not whitespace, where `from` is one.
  private lastNotBlank(from: number, to: number): number {
    for (let y = to; y > from; ) {
      const i = this.chunkOfOffset(y - 1);
      const chunkStart = this.charStarts[i];
      if (this.chunks[i].blank && chunkStart < y) {
        y = Math.max(from, chunkStart);
        continue;
      }
      const x = Math.max(from, y - TRIM_BLOCK);
      const k = this.text.slice(x, y).search(LAST_NOT_BLANK);
      if (k >= 0) return x + k;
      y = x;
    }
    return from;
  }
}
