import { describe, expect, it } from "vitest";
import { scanBindParameters } from "../tabs/params";
import { isPlsqlScript, statementAt } from "./statements";
import { TextIndex, type IndexedText, type LineChange } from "./textIndex";

// A text as the editor holds it, changed as the editor changes it: each edit replaces ranges given as offsets of the
// text before it, and reports them as the editor does, from the bottom up, in lines of the text before the edit.
// An operation of several edits reports their changes one edit after another.
class Doc implements IndexedText {
  constructor(
    public value: string,
    private readonly eol = "\n",
  ) {}

  private lineStart(line: number): number {
    let at = 0;
    for (let k = 1; k < line; k++) at = this.value.indexOf(this.eol, at) + this.eol.length;
    return at;
  }

  lineCount = () => this.value.split(this.eol).length;
  lines = (from: number, to: number) =>
    this.value.slice(this.lineStart(from), to < this.lineCount() ? this.lineStart(to + 1) : this.value.length);
  length = () => this.value.length;
  slice = (start: number, end: number) => this.value.slice(start, end);

  private lineOf = (offset: number) => this.value.slice(0, offset).split(this.eol).length;

  edit(...ranges: [start: number, end: number, text: string][]): LineChange[] {
    const changes = [...ranges].sort((a, b) => b[0] - a[0]).map(([start, end, text]) => {
      const change = { startLine: this.lineOf(start), endLine: this.lineOf(end), text };
      this.value = this.value.slice(0, start) + text + this.value.slice(end);
      return change;
    });
    return changes;
  }
}

// Everything the index answers, against the whole-text functions on the same text: the statement at every cursor
// (and that its stretch of text finds the same one), the bind parameters and the script test.
function expectSameAsWholeText(index: TextIndex, doc: Doc) {
  const text = doc.value;
  expect(index.bindNames).toEqual(scanBindParameters(text));
  expect(index.runsWhole).toBe(isPlsqlScript(text));
  for (let cursor = -1; cursor <= text.length + 1; cursor++) {
    const whole = statementAt(text, cursor);
    const around = index.statementAround(cursor);
    expect(around.statement, `cursor ${cursor} in ${JSON.stringify(text)}`).toEqual(whole);
    const within = statementAt(text.slice(around.from, around.to), cursor - around.from);
    expect({ start: within.start + around.from, end: within.end + around.from }).toEqual(whole);
  }
}

const CHUNKS = [1, 2, 8];

const lines = (...xs: string[]) => xs.join("\n");
const script = lines(
  "select a.x, :p from a;",
  "",
  "-- it's a comment; with a quote",
  "select 'it''s; here' from dual;",
  "/* a; block",
  "comment */ select :q, ':not' from b",
  "where :p = 1;;",
  "  ",
  "begin null; end;",
  "select q'[a;'b]', nq'{:no}' from dual;",
  "select \"x;y\" from t; select 2",
);

describe("the index of a text, read whole", () => {
  it.each(
    CHUNKS.flatMap((chunk) =>
      [
        ["a script of several shapes", script],
        ["an empty text", ""],
        ["blank lines only", "\n\n  \n"],
        ["separators only", ";\n;\n\n;"],
        ["a literal left open", lines("select 1;", "select 'open;", "still; open", "")],
        ["a block comment left open", lines("select 1;", "/* open;", "still; open")],
        ["a leading BEGIN after blank lines", lines("", "  ", "", "BEGIN", "  null;", "END;")],
        ["WITH and FUNCTION lines apart", lines("select 1 from dual;", "with", "", "", "  function f return number is", "begin return 1; end;", "select f from dual")],
        ["WITH at the end, FUNCTIONS after it", lines("with", "functions", "x")],
        ["a q-literal opened by a line break", lines("select q'", "a;b", "'; select :after", "from t")],
        ["a q-literal whose opening line break is also a chunk's last", lines("x", "q'", "'", ";:p", "'", ":r")],
        ["a q-literal opened by a line break before a blank line", lines("q'", "", "';:p", ":r")],
        ["a bind name at a line's end", lines("select :a", ":b_2 from t where x=:a")],
      ].map(([label, text]) => [`${label}, ${chunk} lines a chunk`, text, chunk] as const),
    ),
  )("%s", (_label, text, chunk) => {
    const doc = new Doc(text);
    expectSameAsWholeText(new TextIndex(doc, chunk), doc);
  });

  it("counts a line break of two characters as two", () => {
    const doc = new Doc(script.replace(/\n/g, "\r\n"), "\r\n");
    expectSameAsWholeText(new TextIndex(doc, 2), doc);
  });
});

type Edit = [start: number, end: number, text: string][];
const at = (text: string, what: string, from = 0) => {
  const k = text.indexOf(what, from);
  if (k < 0) throw new Error(`no ${what}`);
  return k;
};
const insert = (text: string, before: string, what: string): Edit => [[at(text, before), at(text, before), what]];
const remove = (text: string, what: string): Edit => [[at(text, what), at(text, what) + what.length, ""]];
// Deletes the first character of `what`.
const removeFirst = (text: string, what: string): Edit => [[at(text, what), at(text, what) + 1, ""]];

// A seeded run of edits of every kind: typing, deleting, line breaks, pasted lines, quotes and comment marks.
function randomEdits(count: number): ((t: string) => Edit)[] {
  let seed = 7;
  const next = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
  const pieces = ["'", ";", "\n", "--", "/*", "*/", ":v", "x", " ", "q'[", "]'", "with\n", "function", "begin", "\n\n\n"];
  return Array.from({ length: count }, () => (t: string) => {
    const start = next(t.length + 1);
    const end = Math.min(t.length, start + (next(3) === 0 ? next(12) : 0));
    return [[start, end, next(4) === 0 ? "" : pieces[next(pieces.length)]]];
  });
}

describe("the index of a text as it is edited", () => {
  const pasted = Array.from({ length: 30 }, (_, k) => `select ${k}, :p${k % 4} from t${k};`).join("\n") + "\n";
  it.each(
    CHUNKS.flatMap((chunk) =>
      (
        [
          ["typing a word", script, [(t) => insert(t, "from a", "xyz "), (t) => insert(t, "xyz", "w")]],
          ["a quote that opens a literal to the end, and its close", script,
            [(t) => insert(t, "select :q", "'"), (t) => insert(t, "where :p", "'"), (t) => removeFirst(t, "'where")]],
          ["a quote typed and taken back twice", script,
            [(t) => insert(t, "select a.x", "'"), (t) => removeFirst(t, "'select a.x"), (t) => insert(t, "select a.x", "'"),
              (t) => removeFirst(t, "'select a.x")]],
          ["a double quote that hides the parameters after it, and its close", script,
            [(t) => insert(t, "from a;", '"'), (t) => insert(t, "begin", '"')]],
          ["a block comment opened and closed", script, [(t) => insert(t, "select 'it", "/*"), (t) => insert(t, "begin", "*/")]],
          ["a line break typed and deleted", script, [(t) => insert(t, " from dual;", "\n"), (t) => removeFirst(t, "\n from dual;")]],
          ["lines deleted across chunks", script, [(t) => [[at(t, "-- it's"), at(t, "where :p"), ""]]]],
          ["thirty lines pasted and their parameters", script, [(t) => insert(t, "begin null", pasted)]],
          ["everything deleted, then typed anew", script, [(t) => [[0, t.length, ""]], () => [[0, 0, "BEGIN x; END;"]]]],
          ["two cursors typing at once", script, [(t) => [[at(t, "from a"), at(t, "from a"), ":m "], [at(t, "from b"), at(t, "from b"), "'"]]]],
          ["WITH FUNCTION made by joining lines", lines("select 1;", "with", "", "fun", "ction f"),
            [(t) => remove(t, "fun\n"), (t) => insert(t, "ction", "fun")]],
          ["a leading BEGIN made by deleting the line before it", lines("x", "", "begin", "null;"), [(t) => remove(t, "x")]],
          ["a q-literal's close typed at a line's start", lines("select q'", "a;b", "x; :p", "from t"),
            [(t) => insert(t, "x; :p", "'"), (t) => removeFirst(t, "'x")]],
          ["a hundred edits of every kind", script, randomEdits(100)],
        ] as [string, string, ((t: string) => Edit)[]][]
      ).map(([label, text, edits]) => [`${label}, ${chunk} lines a chunk`, text, edits, chunk] as const),
    ),
  )("%s", (_label, text, edits, chunk) => {
    const doc = new Doc(text);
    const index = new TextIndex(doc, chunk);
    for (const edit of edits) {
      index.apply(doc.edit(...edit(doc.value)));
      expectSameAsWholeText(index, doc);
    }
  });

  it.each(CHUNKS)("follows one report of two edits made one after the other, %i lines a chunk", (chunk) => {
    const doc = new Doc(script);
    const index = new TextIndex(doc, chunk);
    const first = doc.edit(...insert(doc.value, "from b", "'\n\n"));
    index.apply([...first, ...doc.edit([0, at(doc.value, "-- it's"), ""], [at(doc.value, "begin"), at(doc.value, "begin"), "'"])]);
    expectSameAsWholeText(index, doc);
  });

  it("follows edits of a text whose line breaks are two characters", () => {
    const doc = new Doc(script.replace(/\n/g, "\r\n"), "\r\n");
    const index = new TextIndex(doc, 2);
    for (const edit of [(t: string) => insert(t, "begin", "'\r\n;x"), (t: string) => remove(t, "'\r\n;x")]) {
      index.apply(doc.edit(...edit(doc.value)));
      expectSameAsWholeText(index, doc);
    }
  });
});
