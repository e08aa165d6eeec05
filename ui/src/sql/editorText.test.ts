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
