// The page's list of commands against the back end's command table: the same names, each with the same argument keys.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import backendTable from "../../../src/app/command_table.cpp?raw";
import pageList from "./commands.ts?raw";

/** Name -> argument keys, sorted, from the back end's table rows `{"name", mode, ... c.with<...>({"key", ...}, ...`. */
function backendCommands(source: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const row = /\{"(\w+)",\s*(?:sync|async),\s*\[\]\(const Ctx& c\)\s*\{[^]*?c\.with<[^(]*>\(\s*\{([^}]*)\}/g;
  for (const m of source.matchAll(row)) {
    const keys = [...m[2].matchAll(/"(\w+)"/g)].map((k) => k[1]);
    out.set(m[1], keys.sort());
  }
  return out;
}

/** Name -> argument keys, sorted, from the `Commands` interface, following the file's own type aliases. */
function pageCommands(source: string): Map<string, string[]> {
  const file = ts.createSourceFile("commands.ts", source, ts.ScriptTarget.ES2022, true);
  const aliases = new Map<string, ts.TypeNode>();
  let commands: ts.InterfaceDeclaration | undefined;
  file.forEachChild((n) => {
    if (ts.isTypeAliasDeclaration(n)) aliases.set(n.name.text, n.type);
    if (ts.isInterfaceDeclaration(n) && n.name.text === "Commands") commands = n;
  });
  const keysOf = (t: ts.TypeNode): string[] => {
    if (ts.isTypeLiteralNode(t)) return t.members.map((m) => (m.name as ts.Identifier).text);
    if (ts.isIntersectionTypeNode(t)) return t.types.flatMap(keysOf);
    if (ts.isTypeReferenceNode(t) && ts.isIdentifier(t.typeName)) {
      if (t.typeName.text === "Record") return [];
      const alias = aliases.get(t.typeName.text);
      if (alias) return keysOf(alias);
    }
    throw new Error(`an argument type this test cannot read: ${t.getText(file)}`);
  };
  const out = new Map<string, string[]>();
  for (const member of commands?.members ?? []) {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTypeLiteralNode(member.type)) continue;
    const args = member.type.members.find((m) => (m.name as ts.Identifier).text === "args") as ts.PropertySignature;
    out.set((member.name as ts.Identifier).text, keysOf(args.type!).sort());
  }
  return out;
}

describe("the command list", () => {
  const backend = backendCommands(backendTable);
  const page = pageCommands(pageList);

  it("reads both tables", () => {
    expect(backend.get("execute_sql")).toEqual(["connectionId", "offset", "pageSize", "params", "sql"]);
    expect(page.get("execute_sql")).toEqual(["connectionId", "offset", "pageSize", "params", "sql"]);
    expect(backend.get("list_connections")).toEqual([]);
  });

  it("names every command of the back end's table with its argument keys, and no other", () => {
    expect(Object.fromEntries([...page].sort())).toEqual(Object.fromEntries([...backend].sort()));
  });
});
