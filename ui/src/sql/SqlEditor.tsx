// One code editor for every tab: follows the active tab's text, keeps each tab's view state, highlights the
// statement Run would execute, and runs on Ctrl+Enter / Ctrl+Shift+Enter.
import { forwardRef, useEffect, useImperativeHandle, useRef } from "react";
import { markFirstPaint } from "../layout/firstPaint";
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
  value: string;
  onChange(text: string): void;
  onRunQuery(target: RunTarget): void;
  plsqlMode: boolean;
  theme: "dark" | "light";
  tabId: string;
  viewStates: Map<string, unknown>;
}

// The lines coloured before the first frame: a screenful and then some; longer texts colour the rest as they go.
const TOKENIZED_AT_START = 200;
type Tokenized = { tokenization?: { forceTokenization?(lineNumber: number): void } };

function runTargetOf(editor: Monaco.editor.IStandaloneCodeEditor | null): RunTarget {
  const model = editor?.getModel();
  if (!editor || !model) return { text: "", selection: null, cursorOffset: 0 };
  const sel = editor.getSelection();
  const position = editor.getPosition();
  const selected = sel && !sel.isEmpty() ? model.getValueInRange(sel) : null;
  return { text: model.getValue(), selection: selected, cursorOffset: position ? model.getOffsetAt(position) : 0 };
}

export const SqlEditor = forwardRef<SqlEditorHandle, Props>(function SqlEditor(props, ref) {
  const host = useRef<HTMLDivElement>(null);
  const editorRef = useRef<Monaco.editor.IStandaloneCodeEditor | null>(null);
  const decorations = useRef<Monaco.editor.IEditorDecorationsCollection | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const applyingValue = useRef(false);
  const shownTab = useRef(props.tabId);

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
    if (!editor || !model) return;
    const position = editor.getPosition();
    const sel = editor.getSelection();
    const range = currentStatementHighlight(
      model.getValue(),
      position ? model.getOffsetAt(position) : null,
      !sel || sel.isEmpty(),
      latest.current.plsqlMode,
    );
    if (!range) {
      decorations.current?.clear();
      return;
    }
    const first = model.getPositionAt(range.start).lineNumber;
    const last = model.getPositionAt(range.end).lineNumber;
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
    const model = monaco.editor.createModel(latest.current.value, "sql");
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
      editor.onDidChangeModelContent(() => {
        if (!applyingValue.current) latest.current.onChange(editor.getValue());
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
      if (editor.getValue() !== props.value) editor.setValue(props.value);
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
