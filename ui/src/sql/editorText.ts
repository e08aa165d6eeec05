// The editor's text as the page reads it on every key: the index of each model, kept up to date from the model's own
// changes, and the edited texts handed to the tab state, read only when asked.
import type { EditedText, TabText } from "../tabs/tabText";
import { monaco, type Monaco } from "./monacoEditor";
import { TextIndex, sameNames, type IndexedText } from "./textIndex";

type Model = Monaco.editor.ITextModel;

/** The range between two offsets of a model. */
export const rangeOf = (model: Model, start: number, end: number) =>
  monaco.Range.fromPositions(model.getPositionAt(start), model.getPositionAt(end));

// The model gives an offset between "\r" and "\n" the position of the "\r": a slice from there starts with the "\r"
// and one to there ends before it.
function exactSlice(model: Model, start: number, end: number): string {
  if (end <= start) return "";
  const from = model.getPositionAt(start);
  const to = model.getPositionAt(end);
  let text = model.getValueInRange(monaco.Range.fromPositions(from, to));
  if (model.getOffsetAt(from) !== start) text = text.slice(1);
  if (model.getOffsetAt(to) !== end) text += "\r";
  return text;
}

/** A model as the index reads it. */
export function modelText(model: Model): IndexedText {
  return {
    lineCount: () => model.getLineCount(),
    lines: (from, to) =>
      model.getValueInRange(
        to < model.getLineCount() ? new monaco.Range(from, 1, to + 1, 1) : new monaco.Range(from, 1, to, model.getLineMaxColumn(to)),
      ),
    length: () => model.getValueLength(),
    slice: (start, end) => exactSlice(model, start, end),
  };
}

const indexes = new WeakMap<Model, ModelIndex>();

/**
 * A model's index, following the model's content events: they come once an operation has ended, with the model in
 * its final state, so the index reads no text that a later change of the same operation would move. The editor's own
 * events may come before them (an undo); `current` tells whether the index has taken in the latest change.
 */
export class ModelIndex {
  readonly index: TextIndex;
  private version: number;

  constructor(
    private readonly model: Model,
    chunkLines?: number,
  ) {
    this.index = new TextIndex(modelText(model), chunkLines);
    this.version = model.getVersionId();
    let eol = model.getEOL();
    model.onDidChangeContent((e) => {
      if (e.isFlush || model.getEOL() !== eol) {
        eol = model.getEOL();
        this.index.reset();
      } else {
        this.index.apply(e.changes.map((c) => ({ startLine: c.range.startLineNumber, endLine: c.range.endLineNumber, text: c.text })));
      }
      this.version = model.getVersionId();
    });
    indexes.set(model, this);
  }

  get current(): boolean {
    return this.version === this.model.getVersionId();
  }

  /** The index of a model that has one and is up to date. */
  static of(model: Model): TextIndex | null {
    const m = indexes.get(model);
    return m?.current ? m.index : null;
  }
}

type Snapshots = { createSnapshot(preserveBOM: boolean): Monaco.editor.ITextSnapshot };

// The model's text as the pieces it holds it in. Its text buffer's snapshot reads them without copying the text (the
// model's own puts pieces together into copies).
function snapshotPieces(model: Model): string[] {
  const buffer = (model as unknown as { getTextBuffer?(): Snapshots }).getTextBuffer?.();
  const snapshot = buffer ? buffer.createSnapshot(false) : model.createSnapshot();
  const pieces: string[] = [];
  for (let piece = snapshot.read(); piece !== null; piece = snapshot.read()) pieces.push(piece);
  return pieces;
}

/** The model's text at one version: its pieces, and the whole string once something has read it. */
interface Reading {
  version: number;
  pieces: readonly string[];
  text: string | null;
}

const wholeText = (r: Reading) => (r.text ??= r.pieces.length === 1 ? r.pieces[0] : r.pieces.join(""));

/**
 * The edited texts of one tab's model, handed to the tab state: each reads the model's text, once per version, until
 * the model takes a text from outside and keeps the one it had. One object stands for the text until an edit changes
 * its bind parameters, so that a key that leaves them as they are leaves the tab state as it was.
 */
export class EditedTexts {
  private latest: Reading | null = null;
  // The texts handed on since the model last took a text from outside, and what they read once it did.
  private generation: { kept: Reading | null } = { kept: null };
  private handed: EditedText | null = null;

  constructor(
    private readonly model: Model,
    private readonly index: TextIndex,
  ) {}

  /** The text after the latest change. */
  edited(): EditedText {
    const { bindNames } = this.index;
    if (!this.handed || !sameNames(this.handed.bindNames, bindNames)) {
      const generation = this.generation;
      this.handed = {
        read: () => wholeText(generation.kept ?? this.now()),
        pieces: () => (generation.kept ?? this.now()).pieces,
        bindNames,
      };
    }
    return this.handed;
  }

  /** Whether `text` is the latest edited text this handed on, which reads the model's text as it is. */
  handedOn(text: TabText): boolean {
    return text === this.handed && this.generation.kept === null;
  }

  /** Keeps the text as it is now for the texts handed on so far, before the model takes another. */
  keep(): void {
    this.generation.kept ??= this.now();
  }

  /** Hands on texts of the model's new text from now on. */
  follow(): void {
    this.generation = { kept: null };
    this.handed = null;
    this.latest = null;
  }

  /**
   * The model goes with its tab: the texts handed on keep what they read. That is the text the autosave read last
   * unless an edit came after it, so it is read again only then.
   */
  release(): void {
    if (this.handed) this.keep();
    this.latest = null;
  }

  private now(): Reading {
    const version = this.model.getVersionId();
    if (this.latest?.version !== version) this.latest = { version, pieces: snapshotPieces(this.model), text: null };
    return this.latest;
  }
}
