import { describe, expect, it } from "vitest";
import { commandsOver } from "./commands";

describe("the typed command call", () => {
  it("sends the argument object, or an empty one for a command called without", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const invoke = commandsOver(async (name, args) => {
      calls.push([name, args]);
      return null;
    });
    await invoke("unwatch_folder");
    await invoke("list_dir", { path: "/tmp/a" });
    expect(calls).toEqual([["unwatch_folder", {}], ["list_dir", { path: "/tmp/a" }]]);
  });

  it("answers the back end's value and passes its failure on unchanged", async () => {
    const failure = { kind: "io", message: "disk full" };
    const invoke = commandsOver(async (name) => {
      if (name === "write_text_file") throw failure;
      return [{ name: "a.sql", path: "/w/a.sql", isDir: false }];
    });
    await expect(invoke("list_dir", { path: "/w" })).resolves.toEqual([{ name: "a.sql", path: "/w/a.sql", isDir: false }]);
    await expect(invoke("write_text_file", { path: "/w/a.sql", contents: "", encoding: "UTF-8" })).rejects.toBe(failure);
  });
});
