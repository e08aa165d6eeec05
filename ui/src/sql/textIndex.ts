// What the page reads of the editor's text on every key (the statement separators, the bind parameters, whether the
// text runs whole), kept per chunk of whole lines and brought up to date from the text's changes. A change scans the
// chunks it touched again, and the chunks after them only while the scan's state at their start differs from before
// (a quote that opens a literal carries on to the end). Each chunk keeps its scan per start state, so a quote typed
// and taken back again costs a walk over the chunks, not a second scan of the text after it.
import { scanSeparators, type SeparatorState, type StatementFinder, type StatementRange } from "./statements";
import { scanBindNames, type BindScanState } from "../tabs/params";

/** The text as the index reads it. Offsets count characters, with each line break as it is in the text. */
export interface IndexedText {
  lineCount(): number;
  /** Lines `from` to `to` (1-based, inclusive), each with its line break; the text's last line has none. */
  lines(from: number, to: number): string;
  length(): number;
  slice(start: number, end: number): string;
}

/** One change as the editor reports it: the lines `startLine` to `endLine`, as they were, now hold `text`. */
export interface LineChange {
  startLine: number;
  endLine: number;
  text: string;
}

interface SeparatorScan {
  end: SeparatorState;
  /** Offsets within the chunk. */
  at: number[];
}

interface BindScan {
  end: BindScanState;
  names: string[];
}

// What the PL/SQL script test needs of a chunk, or of a run of chunks: WITH FUNCTION / WITH PROCEDURE inside it;
// else its first word when nothing but blanks comes before it (null when it is all blank), and whether its last word
// is WITH, for a match across chunks (which always end in a line break, so that a word never spans two).
interface Shape {
  head: string | null;
  routine: boolean;
  tailWith: boolean;
}

interface Chunk {
  lines: number;
  chars: number;
  separatorsIn: SeparatorState;
  bindsIn: BindScanState;
  separators: Map<SeparatorState, SeparatorScan>;
  binds: Map<BindScanState, BindScan>;
  shape: Shape;
  /** Changed since its text was last read. */
  stale: boolean;
}

// Chunks of this many lines keep a key's scan short and the walk over the chunks of a large file cheap.
export const CHUNK_LINES = 256;

const WITH_ROUTINE = /\bWITH\s+(FUNCTION|PROCEDURE)\b/i;
const TAIL_WITH = /\bWITH\s*$/i;
const HEAD_WORD = /^\s*(\w+)/;
const NOT_BLANK = /\S/;

function shapeOf(text: string): Shape {
  if (!NOT_BLANK.test(text)) return { head: null, routine: false, tailWith: false };
  return {
    head: HEAD_WORD.exec(text)?.[1].toUpperCase() ?? "",
    routine: WITH_ROUTINE.test(text),
    tailWith: TAIL_WITH.test(text),
  };
}

/** The shape of a run of chunks from theirs, in order. */
function runShape(shapes: Iterable<Shape>): Shape {
  let head: string | null = null;
  let routine = false;
  let pendingWith = false;
  for (const s of shapes) {
    if (s.head === null) continue;
    head ??= s.head;
    if (s.routine || (pendingWith && (s.head === "FUNCTION" || s.head === "PROCEDURE"))) routine = true;
    pendingWith = s.tailWith;
  }
  return { head, routine, tailWith: pendingWith };
}

const sameShape = (a: Shape, b: Shape) => a.head === b.head && a.routine === b.routine && a.tailWith === b.tailWith;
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

// Blank text is read this many characters at a time when a statement's ends are trimmed.
const TRIM_BLOCK = 512;

export class TextIndex implements StatementFinder {
  private chunks: Chunk[] = [];
  private lineStarts = new Int32Array(0);
  private charStarts = new Int32Array(0);
  private startsKnown = false;
  private names: string[] = [];
  private whole = false;
  // What the chunks that one change took out gave the names and the script test, in order; null after more changes
  // at once, or a reset, when all of them are summed up again.
  private replaced: { names: string[]; shapes: Shape[] } | null = null;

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
    this.replaced = changes.length === 1 ? { names: [], shapes: [] } : null;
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

  /** WITH FUNCTION / WITH PROCEDURE anywhere, or a leading DECLARE or BEGIN. */
  get runsWhole(): boolean {
    return this.whole;
  }

  /** The statement that the cursor stands in (whitespace at both ends left out). */
  statementAt(offset: number): StatementRange {
    return this.statementAround(offset).statement;
  }

  /**
   * The statement that the cursor stands in, and a stretch of the text around it and the cursor, from a statement's
   * start and ending after a separator or at the text's end, in which the cursor finds the same statement.
   */
  statementAround(offset: number): { statement: StatementRange; from: number; to: number } {
    const n = this.text.length();
    const cursor = Math.max(0, Math.min(offset, n));
    const sep = this.separatorFrom(cursor - 1);
    const end = sep < 0 ? n : sep;
    const before = this.separatorBefore(end);
    const start = before + 1;
    const to = sep < 0 ? n : sep + 1;
    const chosen = this.trimmed(start, end);
    if (chosen.end > chosen.start) return { statement: chosen, from: start, to };
    for (let e = before; e >= 0; ) {
      const s = this.separatorBefore(e) + 1;
      const r = this.trimmed(s, e);
      if (r.end > r.start) return { statement: r, from: s, to };
      e = s - 1;
    }
    for (let s = sep; s >= 0; ) {
      const next = this.separatorFrom(s + 1);
      const r = this.trimmed(s + 1, next < 0 ? n : next);
      if (r.end > r.start) return { statement: r, from: start, to: next < 0 ? n : next + 1 };
      s = next;
    }
    return { statement: chosen, from: start, to };
  }

  private staleChunk(lines: number): Chunk {
    return {
      lines,
      chars: 0,
      separatorsIn: "code",
      bindsIn: "",
      separators: new Map(),
      binds: new Map(),
      shape: shapeOf(""),
      stale: true,
    };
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
    for (const c of this.chunks.slice(at, at + count)) {
      if (!this.replaced || c.stale) continue;
      this.replaced.names.push(...c.binds.get(c.bindsIn)!.names);
      this.replaced.shapes.push(c.shape);
    }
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

  // A chunk's scans for a start state, reading its text when it has none for that state.
  private scanned(i: number, separatorsIn: SeparatorState, bindsIn: BindScanState): Chunk {
    const c = this.chunks[i];
    if (c.stale || !c.separators.has(separatorsIn) || !c.binds.has(bindsIn)) {
      this.ensureStarts();
      const text = this.text.lines(this.lineStarts[i], this.lineStarts[i] + c.lines - 1);
      if (c.stale) {
        c.separators.clear();
        c.binds.clear();
        c.shape = shapeOf(text);
        c.chars = text.length;
        c.stale = false;
      }
      if (!c.separators.has(separatorsIn)) {
        const at: number[] = [];
        c.separators.set(separatorsIn, { end: scanSeparators(text, separatorsIn, at), at });
      }
      if (!c.binds.has(bindsIn)) {
        const names: string[] = [];
        c.binds.set(bindsIn, { end: scanBindNames(text, bindsIn, names), names });
      }
    }
    c.separatorsIn = separatorsIn;
    c.bindsIn = bindsIn;
    return c;
  }

  // Brings every chunk from `first` on up to date: its text where it changed, its scan state where the chunk
  // before ends in another state than before; then the names and the script test.
  private rescan(first: number): void {
    this.mergeSmall(first);
    // One change leaves its chunks side by side.
    let lastStale = first - 1;
    if (this.replaced) while (this.chunks[lastStale + 1]?.stale) lastStale++;
    else this.chunks.forEach((c, i) => c.stale && (lastStale = i));
    const before = first > 0 ? this.chunks[first - 1] : null;
    let separatorsIn: SeparatorState = before ? before.separators.get(before.separatorsIn)!.end : "code";
    let bindsIn: BindScanState = before ? before.binds.get(before.bindsIn)!.end : "";
    let carriedOn = false;
    for (let i = first; i < this.chunks.length; i++) {
      const c = this.chunks[i];
      if (i > lastStale) {
        if (c.separatorsIn === separatorsIn && c.bindsIn === bindsIn) break;
        carriedOn = true;
      }
      this.scanned(i, separatorsIn, bindsIn);
      separatorsIn = c.separators.get(separatorsIn)!.end;
      bindsIn = c.binds.get(bindsIn)!.end;
    }
    this.startsKnown = false;
    // When the change's chunks give what the ones they replaced gave, and no chunk after them changed, the names and
    // the script test stand.
    const changed = this.chunks.slice(first, lastStale + 1);
    const kept =
      this.replaced !== null &&
      !carriedOn &&
      sameNames(this.replaced.names, changed.flatMap((c) => c.binds.get(c.bindsIn)!.names)) &&
      sameShape(runShape(this.replaced.shapes), runShape(changed.map((c) => c.shape)));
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
      for (const name of c.binds.get(c.bindsIn)!.names) {
        if (!seen.has(name)) {
          seen.add(name);
          names.push(name);
        }
      }
    }
    this.names = names;
    const shape = runShape(this.chunks.map((c) => c.shape));
    this.whole = shape.routine || shape.head === "DECLARE" || shape.head === "BEGIN";
  }

  private separatorsOf(i: number): number[] {
    const c = this.chunks[i];
    return c.separators.get(c.separatorsIn)!.at;
  }

  /** The first separator at or after x, or -1. */
  private separatorFrom(x: number): number {
    for (let i = this.chunkOfOffset(Math.max(0, x)); i < this.chunks.length; i++) {
      const base = this.charStarts[i];
      const at = this.separatorsOf(i);
      const k = lowerBound(at, x - base);
      if (k < at.length) return base + at[k];
    }
    return -1;
  }

  /** The last separator before x, or -1. */
  private separatorBefore(x: number): number {
    if (x <= 0) return -1;
    for (let i = this.chunkOfOffset(x - 1); i >= 0; i--) {
      const base = this.charStarts[i];
      const at = this.separatorsOf(i);
      const k = lowerBound(at, x - base);
      if (k > 0) return base + at[k - 1];
    }
    return -1;
  }

  // The range from start to end less the whitespace at both ends; {end, end} when it is all whitespace.
  private trimmed(start: number, end: number): StatementRange {
    let s = start;
    for (; s < end; s += TRIM_BLOCK) {
      const k = this.text.slice(s, Math.min(s + TRIM_BLOCK, end)).search(NOT_BLANK);
      if (k >= 0) break;
    }
    if (s >= end) return { start: end, end };
    s += this.text.slice(s, Math.min(s + TRIM_BLOCK, end)).search(NOT_BLANK);
    let e = end;
    for (;;) {
      const from = Math.max(s, e - TRIM_BLOCK);
      const k = this.text.slice(from, e).search(/\S\s*$/);
      if (k >= 0) return { start: s, end: from + k + 1 };
      e = from;
    }
  }
}
