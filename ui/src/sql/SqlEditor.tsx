// One code editor for every tab: follows the active tab's text, keeps each tab's view state, highlights the
// statement Run would execute, and runs on Ctrl+Enter / Ctrl+Shift+Enter. A key costs the page what it changed: the
// statement and the script test come from the text's index, and the tab state gets an edited text that is read only
// when something needs all of it (the autosave, a save, a run of the whole text).
import { forwardRef, useEffect, useImperativeHandle, useRef } from "react";
import { markFirstPaint } from "../layout/firstPaint";
import { textOf, type EditedText, type TabText } from "../tabs/tabText";
import { EditedTexts, ModelIndex, rangeOf } from "./editorText";
import { EDITOR_OPTIONS, editorTheme } from "./editorOptions";
import type { FormatOutcome } from "./format";
import { formatInEditor } from "./formatProviders";
import { monaco, type Monaco } from "./monacoEditor";
import { currentStatementHighlight, type RunTarget } from "./statements";

export interface SqlEditorHandle {
  getRunTarget(): RunTarget;
  /** Formats the selection or the whole text; the outcome, or null when no formatter ran. */
  format(): Promise<FormatOutcome | null>;
  /** Gives the editor the keyboard. */
  focus(): void;
}

interface Props {
  value: TabText;
  onChange(text: EditedText): void;
  onRunQuery(target: RunTarget): void;
  plsqlMode: boolean;
  /** Told whether the cursor stands in a PL/SQL unit, whenever that changes. */
  onCursorInUnit?(inUnit: boolean): void;
  theme: "dark" | "light";
  tabId: string;
  viewStates: Map<string, unknown>;
}

// The lines coloured before the first frame: a screenful and then some; longer texts colour the rest as they go.
const TOKENIZED_AT_START = 200;
type Tokenized = { tokenization?: { forceTokenization?(lineNumber: number): void } };

// The whole text is read only when the run takes all of it.
function runTargetOf(editor: Monaco.editor.IStandaloneCodeEditor | null): RunTarget {
  const model = editor?.getModel();
  if (!editor || !model) return { text: "", selection: null, cursorOffset: 0 };
  const sel = editor.getSelection();
  const position = editor.getPosition();
  const selected = sel && !sel.isEmpty() ? model.getValueInRange(sel) : null;
  const cursorOffset = position ? model.getOffsetAt(position) : 0;
  const statement = ModelIndex.of(model)?.statementAt(cursorOffset);
  return {
    get text() {
      return model.getValue();
    },
    selection: selected,
    cursorOffset,
    known: statement && { statement: model.getValueInRange(rangeOf(model, statement.start, statement.end)), unit: statement.unit },
  };
}

export const SqlEditor = forwardRef<SqlEditorHandle, Props>(function SqlEditor(props, ref) {
  const host = useRef<HTMLDivElement>(null);
  const editorRef = useRef<Monaco.editor.IStandaloneCodeEditor | null>(null);
  const decorations = useRef<Monaco.editor.IEditorDecorationsCollection | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const applyingValue = useRef(false);
  const shownTab = useRef(props.tabId);
  // The text the editor shows: the tab's value it was given, or the edited text it handed on last.
  const shown = useRef<TabText>(props.value);
  // The edited texts of the shown tab since it was shown.
  const edits = useRef<EditedTexts | null>(null);
  // What the page was last told of the cursor and PL/SQL units.
  const toldInUnit = useRef<boolean | null>(null);

  useImperativeHandle(
    ref,
    () => ({
      getRunTarget: () => runTargetOf(editorRef.current),
      format: async () => (editorRef.current ? formatInEditor(editorRef.current) : null),
      focus: () => editorRef.current?.focus(),
    }),
    [],
  );

  const highlight = () => {
    const editor = editorRef.current;
    const model = editor?.getModel();
    const index = model ? ModelIndex.of(model) : null;
    // An index that has not yet taken in a change highlights once it has.
    if (!editor || !model || !index) return;
    const position = editor.getPosition();
    const sel = editor.getSelection();
    const statement = position ? index.statementAt(model.getOffsetAt(position)) : null;
    const inUnit = statement?.unit ?? false;
    if (inUnit !== toldInUnit.current) {
      toldInUnit.current = inUnit;
      latest.current.onCursorInUnit?.(inUnit);
    }
    const range = currentStatementHighlight(statement, !sel || sel.isEmpty(), latest.current.plsqlMode);
    if (!range) {
      decorations.current?.clear();
      return;
    }
    const first = model.getPositionAt(range.start).lineNumber;
    const last = model.getPositionAt(range.end).lineNumber;
    // The editor draws all lines in view again for a new decoration: a key or a move within the statement sets none.
    const shown = decorations.current?.getRange(0);
    if (shown?.startLineNumber === first && shown.endLineNumber === last) return;
    decorations.current?.set([
      { range: new monaco.Range(first, 1, last, 1), options: { isWholeLine: true, className: "sql-current-statement" } },
    ]);
  };

  const saveViewState = () => {
    const editor = editorRef.current;
    if (!editor) return;
    const state = editor.saveViewState();
    if (state) latest.current.viewStates.set(shownTab.current, state);
  };

  useEffect(() => {
    // The text is coloured before its first frame, in the theme it is shown in: without this the editor paints it
    // plain, then colours the visible lines a moment later, then the rest.
    monaco.editor.setTheme(editorTheme(latest.current.theme));
    const model = monaco.editor.createModel(textOf(latest.current.value), "sql");
    // Before anything else listens to the model, so that the index has taken in each change when they hear of it.
    const { index } = new ModelIndex(model);
    shown.current = latest.current.value;
    (model as unknown as Tokenized).tokenization?.forceTokenization?.(Math.min(model.getLineCount(), TOKENIZED_AT_START));
    const editor = monaco.editor.create(host.current!, { ...EDITOR_OPTIONS, model, theme: editorTheme(latest.current.theme) });
    editorRef.current = editor;
    // Lays the editor out in the next frame after its box changes: laying it out inside the observer's callback
    // changes sizes the observer is still delivering and raises "ResizeObserver loop" errors in the page.
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => editor.layout());
    });
    observer.observe(host.current!);
    decorations.current = editor.createDecorationsCollection();
    const saved = latest.current.viewStates.get(latest.current.tabId);
    if (saved) editor.restoreViewState(saved as Monaco.editor.ICodeEditorViewState);

    editor.addAction({
      id: "run-query",
      label: "Run Query",
      keybindings: [
        monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter,
        monaco.KeyMod.CtrlCmd | monaco.KeyMod.Shift | monaco.KeyCode.Enter,
      ],
      run: () => {
        // A run ends what the typing opened, so the next Enter or Tab is the text's: no suggestion is accepted and
        // no snippet placeholder is jumped to.
        editor.trigger("run-query", "hideSuggestWidget", null);
        editor.trigger("run-query", "leaveSnippet", null);
        latest.current.onRunQuery(runTargetOf(editor));
      },
    });
    // The stock key for formatting differs by platform (Ctrl+Shift+I on Linux); Shift+Alt+F formats everywhere.
    editor.addCommand(monaco.KeyMod.Shift | monaco.KeyMod.Alt | monaco.KeyCode.KeyF, () => {
      void editor.getAction("editor.action.formatDocument")?.run();
    });
    const subs = [
      model.onDidChangeContent(() => {
        if (!applyingValue.current) {
          edits.current ??= new EditedTexts(model, index);
          const text = edits.current.edited();
          shown.current = text;
          latest.current.onChange(text);
        }
        highlight();
      }),
      editor.onDidChangeCursorSelection(() => {
        if (!applyingValue.current) saveViewState();
        highlight();
      }),
      editor.onDidScrollChange(() => saveViewState()),
    ];
    highlight();
    markFirstPaint();
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      saveViewState();
      subs.forEach((s) => s.dispose());
      // The tab state may still read its edited text.
      edits.current?.keep();
      edits.current = null;
      editor.getModel()?.dispose();
      editor.dispose();
      editorRef.current = null;
    };
  }, []);

  useEffect(() => {
    monaco.editor.setTheme(editorTheme(props.theme));
  }, [props.theme]);

  useEffect(() => {
    const editor = editorRef.current;
    if (!editor) return;
    const switching = shownTab.current !== props.tabId;
    if (switching) saveViewState();
    applyingValue.current = true;
    try {
      // Only another tab's text, or a text given from outside, is compared with the editor's and put in.
      if (props.value !== shown.current) {
        const kept = edits.current?.keep();
        edits.current = null;
        const text = textOf(props.value);
        const model = editor.getModel();
        const same = model?.getValueLength() === text.length && (kept ?? editor.getValue()) === text;
        if (!same) editor.setValue(text);
        shown.current = props.value;
      }
      if (switching) {
        shownTab.current = props.tabId;
        const saved = latest.current.viewStates.get(props.tabId);
        if (saved) {
          editor.restoreViewState(saved as Monaco.editor.ICodeEditorViewState);
        } else {
          editor.setPosition({ lineNumber: 1, column: 1 });
          editor.setScrollTop(0);
        }
      }
    } finally {
      applyingValue.current = false;
    }
    highlight();
  }, [props.value, props.tabId]);

  useEffect(() => highlight(), [props.plsqlMode]);

  return <div ref={host} className="h-full w-full" data-testid="sql-editor" />;
});
