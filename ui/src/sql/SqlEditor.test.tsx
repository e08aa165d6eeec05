// @vitest-environment jsdom
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ViewStates } from "../tabs/tabModel";
import { textOf, type EditedText, type TabText } from "../tabs/tabText";
import { registerSqlSyntax } from "./language";
import { monaco, type Monaco } from "./monacoEditor";
import { SqlEditor, type SqlEditorHandle } from "./SqlEditor";

// What the code editor needs of a browser that jsdom lacks: it draws nothing here, but it lays out and runs as in the
// page.
beforeAll(() => {
  const g = globalThis as unknown as Record<string, unknown>;
  g.IS_REACT_ACT_ENVIRONMENT = true;
  g.CSS ??= { escape: (s: string) => s };
  g.matchMedia ??= () => ({ matches: false, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} });
  g.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  const canvas = new Proxy({}, { get: (_t, k) => (k === "measureText" ? () => ({ width: 7 }) : () => undefined), set: () => true });
  HTMLCanvasElement.prototype.getContext = (() => canvas) as unknown as typeof HTMLCanvasElement.prototype.getContext;
  registerSqlSyntax();
});

interface Tab {
  id: string;
  sql: TabText;
}

/** The editor in a page of its own, given tabs as the page's tab state gives them; edits go back into that state. */
function page(tabs: Tab[], activeId = tabs[0].id) {
  const host = document.createElement("div");
  document.body.append(host);
  const root: Root = createRoot(host);
  const handle = createRef<SqlEditorHandle>();
  const viewStates = new ViewStates();
  const state = { tabs, activeId, changes: 0 };
  const render = () =>
    act(() =>
      root.render(
        <SqlEditor
          ref={handle}
          value={state.tabs.find((t) => t.id === state.activeId)!.sql}
          onChange={(text: EditedText) => {
            state.changes++;
            state.tabs = state.tabs.map((t) => (t.id === state.activeId ? { ...t, sql: text } : t));
          }}
          onRunQuery={() => undefined}
          plsqlMode={false}
          theme="dark"
          tabId={state.activeId}
          tabIds={state.tabs.map((t) => t.id)}
          viewStates={viewStates}
        />,
      ),
    );
  render();
  shown.push(root);
  const editor = () => monaco.editor.getEditors()[0] as Monaco.editor.IStandaloneCodeEditor;
  return {
    state,
    viewStates,
    handle,
    editor,
    model: () => editor().getModel()!,
    text: (id: string) => textOf(state.tabs.find((t) => t.id === id)!.sql),
    show(id: string) {
      state.activeId = id;
      render();
    },
    close(id: string) {
      state.tabs = state.tabs.filter((t) => t.id !== id);
      if (state.activeId === id) state.activeId = state.tabs[state.tabs.length - 1].id;
      render();
    },
    /** Types at a position as the person does, one key after another. */
    async type(line: number, column: number, keys: string) {
      editor().setPosition({ lineNumber: line, column });
      for (const k of keys) editor().trigger("keyboard", "type", { text: k });
      await act(async () => undefined);
    },
    render,
  };
}

const shown: Root[] = [];
afterEach(() => {
  for (const root of shown.splice(0)) act(() => root.unmount());
  document.body.innerHTML = "";
});

const A = "select a from t;\nselect :x from u;\n";
const B = "select b from dual;";

// Tokens of a line as the editor colours it: one token for a plain line.
type Tokens = { tokenization: { forceTokenization(line: number): void; getLineTokens(line: number): { getCount(): number } } };
const tooLarge = (model: Monaco.editor.ITextModel) => (model as unknown as { isTooLargeForTokenization(): boolean }).isTooLargeForTokenization();
const tokenCount = (model: Monaco.editor.ITextModel, line: number) => {
  const t = (model as unknown as Tokens).tokenization;
  t.forceTokenization(line);
  return t.getLineTokens(line).getCount();
};

describe("one model per tab", () => {
  it("a switch shows the tab's own model with its cursor, edits and undo history", async () => {
    const p = page([{ id: "a", sql: A }, { id: "b", sql: B }]);
    const modelA = p.model();
    await p.type(2, 8, "zz");
    p.show("b");
    expect(p.model()).not.toBe(modelA);
    expect(p.model().getValue()).toBe(B);
    await p.type(1, 1, "q");
    p.show("a");
    // The same model, not a text put into one: its cursor, its text, and its own undo.
    expect([p.model() === modelA, p.model().getValue(), p.editor().getPosition()?.toString()]).toEqual([
      true, "select a from t;\nselect zz:x from u;\n", "(2,10)",
    ]);
    expect([p.text("a"), p.text("b")]).toEqual(["select a from t;\nselect zz:x from u;\n", "qselect b from dual;"]);
    p.editor().trigger("keyboard", "undo", null);
    await act(async () => undefined);
    expect(p.text("a")).toBe(A);
    expect(p.text("b")).toBe("qselect b from dual;");
  });

  it("closing a tab disposes its model; the text it handed on still reads what it held", async () => {
    const p = page([{ id: "a", sql: A }, { id: "b", sql: B }]);
    const modelA = p.model();
    await p.type(1, 1, "x");
    const handed = p.state.tabs[0].sql;
    p.show("b");
    const before = monaco.editor.getModels().length;
    p.close("a");
    expect([modelA.isDisposed(), monaco.editor.getModels().length]).toEqual([true, before - 1]);
    expect(textOf(handed)).toBe("x" + A);
    // The editor goes with the last tab, and its models with it.
    act(() => shown.pop()!.unmount());
    expect(monaco.editor.getModels().filter((m) => !m.isDisposed())).toHaveLength(before - 2);
  });

  it("a large first tab leaves the other tabs coloured", async () => {
    // More lines than the code editor colours in one model.
    const large = "select 1 from dual;\n".repeat(310_000);
    const p = page([{ id: "big", sql: large }, { id: "small", sql: B }]);
    expect(tooLarge(p.model())).toBe(true);
    expect(tokenCount(p.model(), 1)).toBe(1);
    p.show("small");
    expect(tooLarge(p.model())).toBe(false);
    expect(tokenCount(p.model(), 1)).toBeGreaterThan(3);
  });

  it("a text given from outside replaces the model's, and the texts handed on before keep theirs", async () => {
    const p = page([{ id: "a", sql: A }]);
    await p.type(1, 1, "y");
    const handed = p.state.tabs[0].sql;
    p.state.tabs = [{ id: "a", sql: "select 2 from dual;" }];
    p.render();
    expect([p.model().getValue(), textOf(handed)]).toEqual(["select 2 from dual;", "y" + A]);
    // Edits after it are handed on as texts of the new text.
    await p.type(1, 1, "w");
    expect([p.text("a"), textOf(handed)]).toEqual(["wselect 2 from dual;", "y" + A]);
  });
});

describe("what a key leaves behind", () => {
  const highlighted = (model: Monaco.editor.ITextModel) =>
    model
      .getAllDecorations()
      .filter((d) => d.options.className === "sql-current-statement")
      .map((d) => `${d.range.startLineNumber}-${d.range.endLineNumber}`);

  it("the statement highlight follows keys, moves and undo, in each tab's model", async () => {
    const p = page([{ id: "a", sql: "select 1\nfrom dual;\n\nselect 2 from dual;" }, { id: "b", sql: B }]);
    p.editor().setPosition({ lineNumber: 4, column: 3 });
    await act(async () => undefined);
    expect(highlighted(p.model())).toEqual(["4-4"]);
    // A semicolon typed on line 1 ends the first statement there.
    await p.type(1, 9, ";");
    p.editor().setPosition({ lineNumber: 1, column: 2 });
    await act(async () => undefined);
    expect(highlighted(p.model())).toEqual(["1-1"]);
    // Undo moves the cursor before its change reaches the index.
    p.editor().trigger("keyboard", "undo", null);
    await act(async () => undefined);
    expect(highlighted(p.model())).toEqual(["1-2"]);
    const modelA = p.model();
    p.show("b");
    expect([highlighted(p.model()), highlighted(modelA)]).toEqual([["1-1"], ["1-2"]]);
  });

  it("a key that keeps the bind names hands on the same text; one that changes them hands on a new one", async () => {
    const p = page([{ id: "a", sql: A }]);
    await p.type(1, 1, "s");
    const first = p.state.tabs[0].sql;
    await p.type(1, 2, "ss");
    expect(p.state.tabs[0].sql).toBe(first);
    await p.type(1, 1, ":n ");
    expect(p.state.tabs[0].sql).not.toBe(first);
    expect((p.state.tabs[0].sql as EditedText).bindNames).toEqual(["n", "x"]);
  });

  it("the session reads each tab's view state as it is, though a move only puts off saving it", async () => {
    const p = page([{ id: "a", sql: A }, { id: "b", sql: B }]);
    p.editor().setPosition({ lineNumber: 2, column: 4 });
    const cursor = (id: string) =>
      (p.viewStates.get(id) as Monaco.editor.ICodeEditorViewState).cursorState[0].position;
    expect(cursor("a")).toEqual({ lineNumber: 2, column: 4 });
    p.editor().setPosition({ lineNumber: 1, column: 5 });
    p.show("b");
    p.editor().setPosition({ lineNumber: 1, column: 3 });
    expect([cursor("a"), cursor("b")]).toEqual([{ lineNumber: 1, column: 5 }, { lineNumber: 1, column: 3 }]);
    p.show("a");
    expect(p.editor().getPosition()?.toString()).toBe("(1,5)");
  });
});
