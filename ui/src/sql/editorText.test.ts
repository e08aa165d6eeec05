// @vitest-environment jsdom
import { describe, expect, it, onTestFinished } from "vitest";
import { editActiveText, type TabList } from "../tabs/tabModel";
import { EditedTexts, ModelIndex } from "./editorText";
import { monaco } from "./monacoEditor";

describe("bind values while the person types above them", () => {
  const text = ["select 1 from dual;", "select * from t where n <= :maxn and s like :pat;"].join("\n");
  // Keys typed at the text's start, one at a time; "⌫" deletes the character before the cursor.
  it.each([
    ["a literal", "\n", [..."select 'a' x from dual;", "\n"]],
    ["a literal, two-character line breaks", "\r\n", [..."select 'a' x from dual;", "\r\n"]],
    ["a block comment opened and taken back", "\n", ["/", "*", "⌫", "⌫"]],
  ])("%s", (_label, eol, keys) => {
    const model = monaco.editor.createModel(text.replace(/\n/g, eol));
    onTestFinished(() => model.dispose());
    const { index } = new ModelIndex(model);
    const texts = new EditedTexts(model, index);
    let list: TabList = { tabs: [{ id: "a", title: "a.sql", sql: "", dirty: true, params: [] }], activeTabId: "a" };
    list = editActiveText(list, texts.edited());
    // The values the person gives in the panel.
    const given: Record<string, string> = { maxn: "7", pat: "row 4%" };
    list = { ...list, tabs: [{ ...list.tabs[0], params: list.tabs[0].params.map((p) => ({ ...p, value: given[p.name] })) }] };
    const panel = () => list.tabs[0].params.map((p) => `${p.name}=${p.value}`).join(",");
    expect(panel()).toBe("maxn=7,pat=row 4%");

    const shown = new Set<string>();
    let at = 0;
    for (const key of keys) {
      const erase = key === "⌫";
      const range = monaco.Range.fromPositions(model.getPositionAt(erase ? at - 1 : at), model.getPositionAt(at));
      model.pushEditOperations([], [{ range, text: erase ? "" : key }], () => null);
      at += erase ? -1 : key.length;
      list = editActiveText(list, texts.edited());
      shown.add(panel());
    }
    // The names left the panel while the quote or comment was open, and came back with their values.
    expect([shown.has(""), panel()]).toEqual([true, "maxn=7,pat=row 4%"]);
  });
});

describe("the edited text as pieces", () => {
  // Pieces of the model's text as its snapshot gives them, over random edits: put together they are its text, the
  // same array while the text stands, and a text kept before the model moved on keeps its own pieces.
  // Also through the model's own snapshot, where the model does not expose its text buffer.
  it.each([0, 1, 2, 3, 4, 5].flatMap((seed) => [[seed, "the buffer's snapshot"], [seed, "the model's snapshot"]] as const))("seed %i, %s", (seed, way) => {
    let state = seed * 7919 + 1;
    const next = (n: number) => ((state = (state * 1103515245 + 12345) & 0x7fffffff), state % n);
    const words = ["x", ";", "\n", "\r\n", "\r", "é", "\u{1F600}", "select 1 from dual;\n", "", ":v "];
    const model = monaco.editor.createModel(`select 1;\r\nselect 2;\n${"select 3 from dual;\n".repeat(50)}`);
    onTestFinished(() => model.dispose());
    const seen =
      way === "the model's snapshot"
        ? new Proxy(model, { get: (m, key) => (key === "getTextBuffer" ? undefined : Reflect.get(m, key, m)) })
        : model;
    const texts = new EditedTexts(seen, new ModelIndex(model).index);
    const kept: [ReturnType<EditedTexts["edited"]>, string][] = [];
    for (let op = 0; op < 60; op++) {
      const kind = next(12);
      if (kind === 0) model.undo();
      else if (kind === 1) model.setEOL(next(2) ? monaco.editor.EndOfLineSequence.CRLF : monaco.editor.EndOfLineSequence.LF);
      else if (kind === 2) {
        // The model takes a text from outside, as a tab's model does.
        const before = texts.edited();
        const was = model.getValue();
        texts.keep();
        model.setValue(`select ${op};\n`.repeat(1 + next(20)));
        texts.follow();
        kept.push([before, was]);
      } else {
        const n = model.getValueLength();
        const [a, b] = [next(n + 1), next(n + 1)].sort((x, y) => x - y);
        const range = monaco.Range.fromPositions(model.getPositionAt(a), model.getPositionAt(next(3) ? a : b));
        model.pushEditOperations([], [{ range, text: words[next(words.length)] }], () => null);
      }
      const text = texts.edited();
      expect(text.pieces().join("")).toBe(model.getValue());
      expect(text.read()).toBe(model.getValue());
      expect(text.pieces()).toBe(text.pieces());
      for (const [t, was] of kept) expect([t.pieces().join(""), t.read()]).toEqual([was, was]);
    }
  });
});
