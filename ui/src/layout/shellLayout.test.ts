import { describe, expect, it } from "vitest";
import { PanelLayoutStore } from "./panelLayoutStore";
import { DEFAULT_SHELL_LAYOUT, normalizeLayout, selectSection, setGroupCollapsed } from "./shellLayout";

describe("shell layout", () => {
  it.each([
    ["a known section", { openSection: "params" }, "params"],
    ["null", { openSection: null }, null],
    ["an unknown section", { openSection: "terminal" }, null],
    ["a non-text value", { openSection: 3 }, null],
  ])("open section: %s", (_label, stored, expected) =>
    expect(normalizeLayout({ ...DEFAULT_SHELL_LAYOUT, ...stored } as never).openSection).toBe(expected));

  it("keeps each folded kind once", () => {
    expect(normalizeLayout({ ...DEFAULT_SHELL_LAYOUT, collapsedKinds: ["oic", "oic", "atp"] }).collapsedKinds)
      .toEqual(["oic", "atp"]);
  });

  it.each([
    ["opens another section", "explorer", "mcp", "mcp"],
    ["closes the open section", "explorer", "explorer", null],
    ["opens from closed", null, "params", "params"],
  ] as const)("select %s", (_label, open, clicked, expected) =>
    expect(selectSection({ ...DEFAULT_SHELL_LAYOUT, openSection: open }, clicked).openSection).toBe(expected));

  it.each([
    ["folds a kind", [], "oic", true, ["oic"]],
    ["folding twice keeps one", ["oic"], "oic", true, ["oic"]],
    ["unfolds a kind", ["oic", "atp"], "oic", false, ["atp"]],
    ["unfolding an open kind changes nothing", ["atp"], "oic", false, ["atp"]],
  ])("group: %s", (_label, kinds, kind, flag, expected) =>
    expect(setGroupCollapsed({ ...DEFAULT_SHELL_LAYOUT, collapsedKinds: kinds }, kind, flag).collapsedKinds)
      .toEqual(expected));
});

describe("panel layout store", () => {
  it("seeds, reads, tells the autosave of writes, and snapshots a copy", () => {
    const store = new PanelLayoutStore();
    store.seed({ a: "1" }, false);
    let writes = 0;
    store.setOnWrite(() => writes++);
    store.setItem("b", "2");
    const snap = store.snapshot();
    store.setItem("a", "3");
    expect([store.getItem("a"), store.getItem("zz"), snap, store.sidebarOpen, writes]).toEqual(["3", null, { a: "1", b: "2" }, false, 2]);
    store.seed(null, null);
    expect([store.snapshot(), store.sidebarOpen]).toEqual([{}, null]);
  });
});
