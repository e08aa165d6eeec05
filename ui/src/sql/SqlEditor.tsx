// One code editor for every tab, each tab with its own model: a switch sets the tab's model and its view state. It
// highlights the statement Run would execute, and runs on Ctrl+Enter / Ctrl+Shift+Enter. A key costs the page what it
// changed: the statement and the script test come from the text's index, the highlight and the view state are brought
// up to date once after all of the key's events, and the tab state gets an edited text that is read only when
// something needs all of it (the autosave, a save, a run of the whole text).
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef } from "react";
import { markFirstPaint } from "../layout/firstPaint";
import type { ViewStates } from "../tabs/tabModel";
import type { EditedText, TabText } from "../tabs/tabText";
import { ModelIndex, rangeOf } from "./editorText";
import { EDITOR_OPTIONS, editorTheme } from "./editorOptions";
import type { FormatOutcome } from "./format";
import { formatInEditor } from "./formatProviders";
import { monaco, type Monaco } from "./monacoEditor";
import { currentStatementHighlight, type RunTarget } from "./statements";
import { closeModels, tabModel, takeValue, type TabModel, type TabModels } from "./tabModels";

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
  /** The open tabs: the models of the others are disposed. */
  tabIds: readonly string[];
  viewStates: ViewStates;
}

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

// The editor as its handlers see it, whatever the render.
interface EditorState {
  editor: Monaco.editor.IStandaloneCodeEditor | null;
  models: TabModels;
  /** The tab whose model the editor shows. */
  tab: string | null;
  props: Props;
  applyingValue: boolean;
  /** What the page was last told of the cursor and PL/SQL units. */
  toldInUnit: boolean | null;
  settling: boolean;
}

function shownModel(s: EditorState): TabModel | undefined {
  const m = s.tab === null ? undefined : s.models.get(s.tab);
  return m && s.editor?.getModel() === m.model ? m : undefined;
}

function highlight(s: EditorState): void {
  const { editor } = s;
  const m = shownModel(s);
  const index = m ? ModelIndex.of(m.model) : null;
  // An index that has not yet taken in a change highlights once it has.
  if (!editor || !m || !index) return;
  const { model } = m;
  const position = editor.getPosition();
  const sel = editor.getSelection();
  const statement = position ? index.statementAt(model.getOffsetAt(position)) : null;
  const inUnit = statement?.unit ?? false;
  if (inUnit !== s.toldInUnit) {
    s.toldInUnit = inUnit;
    s.props.onCursorInUnit?.(inUnit);
  }
  const range = currentStatementHighlight(statement, !sel || sel.isEmpty(), s.props.plsqlMode);
  if (!range) {
    if (m.highlight.length > 0) m.highlight = model.deltaDecorations(m.highlight, []);
    return;
  }
  const first = model.getPositionAt(range.start).lineNumber;
  const last = model.getPositionAt(range.end).lineNumber;
  // The editor draws all lines in view again for a new decoration: a key or a move within the statement sets none.
  const shown = m.highlight.length > 0 ? model.getDecorationRange(m.highlight[0]) : null;
  if (shown?.startLineNumber === first && shown.endLineNumber === last) return;
  m.highlight = model.deltaDecorations(m.highlight, [
    { range: new monaco.Range(first, 1, last, 1), options: { isWholeLine: true, className: "sql-current-statement" } },
  ]);
}

// A key brings a content change and a cursor change, an undo them in either order: the highlight follows once after
// all of them, before the frame that shows them.
function settle(s: EditorState): void {
  if (s.settling) return;
  s.settling = true;
  queueMicrotask(() => {
    s.settling = false;
    highlight(s);
  });
}

function saveViewState(s: EditorState): void {
  const { editor, tab } = s;
  if (!editor || tab === null || !shownModel(s)) return;
  const state = editor.saveViewState();
  if (state) s.props.viewStates.set(tab, state);
}

export const SqlEditor = forwardRef<SqlEditorHandle, Props>(function SqlEditor(props, ref) {
  const host = useRef<HTMLDivElement>(null);
  const state = useRef<EditorState>({
    editor: null, models: new Map(), tab: null, props, applyingValue: false, toldInUnit: null, settling: false,
  });
  state.current.props = props;

  useImperativeHandle(
    ref,
    () => ({
      getRunTarget: () => runTargetOf(state.current.editor),
      format: async () => (state.current.editor ? formatInEditor(state.current.editor) : null),
      focus: () => state.current.editor?.focus(),
    }),
    [],
  );

  useEffect(() => {
    const s = state.current;
    const { viewStates, theme, tabId, value } = s.props;
    const save = () => saveViewState(s);
    // The text is coloured before its first frame, in the theme it is shown in.
    monaco.editor.setTheme(editorTheme(theme));
    const first = tabModel(s.models, tabId, value);
    takeValue(first, value);
    s.tab = tabId;
    const editor = monaco.editor.create(host.current!, { ...EDITOR_OPTIONS, model: first.model, theme: editorTheme(theme) });
    s.editor = editor;
    // Lays the editor out in the next frame after its box changes: laying it out inside the observer's callback
    // changes sizes the observer is still delivering and raises "ResizeObserver loop" errors in the page.
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => editor.layout());
    });
    observer.observe(host.current!);
    const saved = viewStates.get(tabId);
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
        s.props.onRunQuery(runTargetOf(editor));
      },
    });
    // The stock key for formatting differs by platform (Ctrl+Shift+I on Linux); Shift+Alt+F formats everywhere.
    editor.addCommand(monaco.KeyMod.Shift | monaco.KeyMod.Alt | monaco.KeyCode.KeyF, () => {
      void editor.getAction("editor.action.formatDocument")?.run();
    });
    const subs = [
      editor.onDidChangeModelContent(() => {
        const m = shownModel(s);
        if (!s.applyingValue && m) {
          const text = m.edits.edited();
          m.shown = text;
          s.props.onChange(text);
        }
        settle(s);
      }),
      // The view state is saved when the session reads it.
      editor.onDidChangeCursorSelection(() => {
        viewStates.putOff(save);
        settle(s);
      }),
      editor.onDidScrollChange(() => viewStates.putOff(save)),
    ];
    highlight(s);
    markFirstPaint();
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      viewStates.putOff(null);
      save();
      subs.forEach((d) => d.dispose());
      editor.dispose();
      s.editor = null;
      s.tab = null;
      // The tab state may still read the texts of open tabs.
      closeModels(s.models, null);
    };
  }, []);

  useEffect(() => {
    monaco.editor.setTheme(editorTheme(props.theme));
  }, [props.theme]);

  // Before the frame, and before any key can reach the editor, so that a key typed after a switch goes to the tab
  // shown.
  useLayoutEffect(() => {
    const s = state.current;
    const { editor } = s;
    if (!editor) return;
    const { viewStates, tabId, value } = s.props;
    s.applyingValue = true;
    try {
      if (s.tab !== tabId) {
        viewStates.putOff(null);
        saveViewState(s);
        const m = tabModel(s.models, tabId, value);
        takeValue(m, value);
        s.tab = tabId;
        // A model shown for the first time has its cursor at its start and its view at its top.
        editor.setModel(m.model);
        const saved = viewStates.get(tabId);
        if (saved) editor.restoreViewState(saved as Monaco.editor.ICodeEditorViewState);
      } else {
        const m = shownModel(s);
        if (m) takeValue(m, value);
      }
    } finally {
      s.applyingValue = false;
    }
    highlight(s);
  }, [props.value, props.tabId]);

  const openTabs = props.tabIds.join("\n");
  useEffect(() => {
    const s = state.current;
    if (s.editor) closeModels(s.models, new Set(openTabs.split("\n")));
  }, [openTabs]);

  useEffect(() => highlight(state.current), [props.plsqlMode]);

  return <div ref={host} className="h-full w-full" data-testid="sql-editor" />;
});
