// The editor's two SQL formatting providers (whole text and selection), and the slot in which they leave the outcome
// of their latest run for the toolbar.
import { formatSql, type FormatOutcome, type FormatterSettings } from "./format";
import { monaco, type Monaco } from "./monacoEditor";

let lastOutcome: FormatOutcome | null = null;

export const takeLastOutcome = () => lastOutcome;
export const clearLastOutcome = () => void (lastOutcome = null);

function edits(model: Monaco.editor.ITextModel, range: Monaco.IRange, settings: FormatterSettings): Monaco.languages.TextEdit[] {
  const outcome = formatSql(model.getValueInRange(range), settings);
  lastOutcome = outcome;
  return outcome.ok && outcome.changed ? [{ range, text: outcome.text }] : [];
}

let registered = false;

/** Registers both providers for "sql" once; they read the settings at each run. */
export function registerFormatting(settings: () => FormatterSettings): void {
  if (registered) return;
  registered = true;
  monaco.languages.registerDocumentFormattingEditProvider("sql", {
    provideDocumentFormattingEdits: (model) => edits(model, model.getFullModelRange(), settings()),
  });
  monaco.languages.registerDocumentRangeFormattingEditProvider("sql", {
    provideDocumentRangeFormattingEdits: (model, range) => edits(model, range, settings()),
  });
}

/**
 * Formats the selection, or the whole text when nothing is selected, through the editor's own actions (so the
 * result is one undoable edit); answers the outcome, or null when no provider ran.
 */
export async function formatInEditor(editor: Monaco.editor.IStandaloneCodeEditor): Promise<FormatOutcome | null> {
  clearLastOutcome();
  const sel = editor.getSelection();
  const action = editor.getAction(sel && !sel.isEmpty() ? "editor.action.formatSelection" : "editor.action.formatDocument");
  try {
    await action?.run();
  } finally {
    editor.focus();
  }
  return takeLastOutcome();
}
