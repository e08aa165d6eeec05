import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_FORMATTER } from "./format";
import { SettingsStore } from "./settings";

afterEach(() => vi.restoreAllMocks());

function store(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  const s = new SettingsStore(async (name, args) => {
    calls.push([name, args]);
    return answers[name](args);
  });
  return { s, calls };
}

describe("the settings hook's store", () => {
  it("lays the stored keys over the defaults and loads once", async () => {
    const { s, calls } = store({ load_settings: () => ({ theme: "dark", formatter: { indent: 3 }, editor: { autoAlias: false } }) });
    await Promise.all([s.load(), s.load()]);
    expect(s.formatter).toEqual({ ...DEFAULT_FORMATTER, indent: 3 });
    expect(s.editor).toEqual({ autoAlias: false });
    expect(calls.filter(([n]) => n === "load_settings")).toHaveLength(1);
  });

  it("keeps the defaults and warns when loading fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { s } = store({ load_settings: () => Promise.reject("disk gone") });
    await s.load();
    expect(s.formatter).toEqual(DEFAULT_FORMATTER);
    expect(warn).toHaveBeenCalledWith("Couldn't load editor settings:", "disk gone");
  });

  it.each([
    ["update", "set_formatter_settings", "formatter", "Couldn't save formatter settings:"],
    ["updateEditor", "set_editor_settings", "editor", "Couldn't save editor settings:"],
  ] as const)("%s applies at once, sends the whole record and keeps it on failure", async (op, command, key, message) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { s, calls } = store({ [command]: () => Promise.reject("read-only") });
    const patch = op === "update" ? { keywordCase: "lower" } : { autoAlias: false };
    const pending = op === "update" ? s.update(patch) : s.updateEditor(patch);
    const whole = op === "update" ? { ...DEFAULT_FORMATTER, keywordCase: "lower" } : { autoAlias: false };
    expect(op === "update" ? s.formatter : s.editor).toEqual(whole);
    await pending;
    expect(calls).toEqual([[command, { [key]: whole }]]);
    expect(warn).toHaveBeenCalledWith(message, "read-only");
    expect(op === "update" ? s.formatter : s.editor).toEqual(whole);
  });
});
