// The editor's tabs as models: each tab has its own, made when the tab is first shown and disposed when it closes, so
// that a switch sets a model instead of putting a text in, each keeps its own undo history, and each is coloured as
// the code editor colours a model of its size.
import { textOf, type TabText } from "../tabs/tabText";
import { EditedTexts, ModelIndex } from "./editorText";
import { monaco, type Monaco } from "./monacoEditor";
import type { TextIndex } from "./textIndex";

type Model = Monaco.editor.ITextModel;

export interface TabModel {
  readonly model: Model;
  readonly index: TextIndex;
  readonly edits: EditedTexts;
  /** The tab's text as the model holds it: the value it was given, or the edited text it handed on last. */
  shown: TabText;
  /** The model's statement highlight, one decoration or none. */
  highlight: string[];
}

export type TabModels = Map<string, TabModel>;

// The lines coloured before the model's first frame: a screenful and then some; longer texts colour the rest as they
// go. Without it the editor paints the text plain, then colours the visible lines a moment later.
const TOKENIZED_AT_START = 200;
type Tokenized = { tokenization?: { forceTokenization?(lineNumber: number): void } };

/** A new model holding a tab's text, with its index. */
export function newTabModel(value: TabText): TabModel {
  const model = monaco.editor.createModel(textOf(value), "sql");
  // Before anything else listens to the model, so that the index has taken in each change when they hear of it.
  const { index } = new ModelIndex(model);
  (model as unknown as Tokenized).tokenization?.forceTokenization?.(Math.min(model.getLineCount(), TOKENIZED_AT_START));
  return { model, index, edits: new EditedTexts(model, index), shown: value, highlight: [] };
}

/** The tab's model, made now if the tab has none yet. */
export function tabModel(models: TabModels, id: string, value: TabText): TabModel {
  let m = models.get(id);
  if (!m) {
    m = newTabModel(value);
    models.set(id, m);
  }
  return m;
}

/**
 * Brings a tab's model to a value given from outside; answers whether its text changed. A value the model handed on
 * itself, or the one it was given last, is its text already and is not read.
 */
export function takeValue(m: TabModel, value: TabText): boolean {
  if (value === m.shown || m.edits.handedOn(value)) {
    m.shown = value;
    return false;
  }
  const text = textOf(value);
  m.shown = value;
  if (m.model.getValueLength() === text.length && m.model.getValue() === text) return false;
  m.edits.keep();
  m.model.setValue(text);
  m.edits.follow();
  return true;
}

/** Disposes the models of tabs no longer open, or all of them; the texts they handed on keep what they read. */
export function closeModels(models: TabModels, open: ReadonlySet<string> | null): void {
  for (const [id, m] of models) {
    if (open?.has(id)) continue;
    models.delete(id);
    m.edits.release();
    m.model.dispose();
  }
}
