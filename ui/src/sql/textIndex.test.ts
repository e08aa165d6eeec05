// @vitest-environment jsdom
import { afterEach, describe, expect, it, onTestFinished } from "vitest";
import { scanBindParameters } from "../tabs/params";
import { ModelIndex, modelText } from "./editorText";
import { monaco, type Monaco } from "./monacoEditor";
import { statementAt } from "./statements";
import { CHUNK_LINES, type TextIndex } from "./textIndex";

type Model = Monaco.editor.ITextModel;

// The worker hears the runner's answers only when its event loop turns, which long synchronous tests one after another
// would put off past the runner's patience: each test gives it a turn.
afterEach(() => new Promise<void>((resolve) => setTimeout(resolve)));
const { CRLF, LF } = monaco.editor.EndOfLineSequence;

// A model of the editor's own kind, with its line breaks as given, and the page's index of it.
function indexed(text: string, chunk: number, eol: "\n" | "\r\n" = "\n"): { model: Model; index: () => TextIndex } {
  const model = monaco.editor.createModel(eol === "\n" ? text : text.replace(/\r?\n/g, "\r\n"));
  onTestFinished(() => model.dispose());
  model.setEOL(eol === "\n" ? LF : CRLF);
  new ModelIndex(model, chunk);
  // The index answers only once it has taken in the model's latest change.
  return { model, index: () => ModelIndex.of(model)! };
}

// Everything the index answers, against the whole-text rules on the model's text: the statement at each cursor (and
// that the stretch it gives holds the statement and the cursor), and the bind parameters. Answers the first cursor
// where they differ.
function expectSameAsWholeText(index: TextIndex, model: Model, cursors?: Iterable<number>) {
  const text = model.getValue();
  expect(index.bindNames).toEqual(scanBindParameters(text));
  let differs = null;
  for (const cursor of cursors ?? Array.from({ length: text.length + 3 }, (_, k) => k - 1)) {
    const whole = statementAt(text, cursor);
    const { statement, from, to } = index.statementAround(cursor);
    const c = Math.max(0, Math.min(cursor, text.length));
    const same = statement.start === whole.start && statement.end === whole.end && statement.unit === whole.unit;
    if (!same || from > Math.min(whole.start, c) || Math.max(whole.end, c) > to) {
      differs = { cursor, text, whole, index: { statement, from, to } };
      break;
    }
  }
  expect(differs).toBeNull();
}

const CHUNKS = [1, 2, 8];
const EOLS = ["\n", "\r\n"] as const;
const eolName = (eol: string) => (eol === "\n" ? "LF" : "CRLF");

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
  "/",
  "select q'[a;'b]', nq'{:no}' from dual;",
  "select \"x;y\" from t; select 2",
);

describe("the model as the index reads it", () => {
  it.each(EOLS)("gives every stretch of the text exactly, %j between lines", (eol) => {
    const { model } = indexed(lines("ab", "", "c", "d;"), 1, eol);
    const text = model.getValue();
    const read = modelText(model);
    for (let start = 0; start <= text.length; start++) {
      for (let end = start; end <= text.length; end++) expect(read.slice(start, end), `${start}..${end}`).toBe(text.slice(start, end));
    }
  });
});

describe("the index of a text, read whole", () => {
  it.each(
    EOLS.flatMap((eol) =>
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
          ["the words of a unit's head on lines of their own", lines("select 1;", "create", "-- x", "or", "", "replace", "/* y */", "noneditionable", "package", "body p as end;", "/", "select 2;")],
          ["WITH at the end, FUNCTIONS after it", lines("with", "functions", "x")],
          ["a q-literal across chunks", lines("select q'[a;", "b;", "c]' from dual;", "select :after from t;")],
          ["a q-literal opened by a line break", lines("select q'", "a;b", "'; select :after", "from t")],
          ["a q-literal whose opening line break is also a chunk's last", lines("x", "q'", "'", ";:p", "'", ":r")],
          ["a q-literal opened by a line break before a blank line", lines("q'", "", "';:p", ":r")],
          ["a bind name at a line's end", lines("select :a", ":b_2 from t where x=:a")],
          ["slash lines around a unit", lines("/", "declare", "  n number := 0;", "begin", "  n := 1;", "end;", "/", "", "/", "select 1 from dual")],
          ["a double-quoted name left open", lines('select "a;b', "/", "c; d", "x")],
        ].map(([label, text]) => [`${label}, ${eolName(eol)}, ${chunk} lines a chunk`, text, chunk, eol] as const),
      ),
    ),
  )("%s", (_label, text, chunk, eol) => {
    const { model, index } = indexed(text, chunk, eol);
    expectSameAsWholeText(index(), model);
  });
});

// A blank stretch of exactly n characters, of line breaks as far as they go.
const blanks = (n: number, eol: string) => (n % eol.length ? " " : "") + eol.repeat(Math.floor(n / eol.length));
// A statement of exactly n characters, over several lines when it is long.
function statementOf(n: number, eol: string): string {
  if (n < 3) return "bx".slice(0, n);
  let s = "select 1";
  for (let k = 0; s.length < n; k++) s += `${eol}  , c${k} + 1 as col_${k}`;
  s = s.slice(0, n);
  return /\s$/.test(s) ? s.slice(0, -1) + "z" : s;
}

describe("statements after long blank stretches", () => {
  it.each(
    EOLS.flatMap((eol) =>
      [511, 512, 513, 1024].flatMap((blank) =>
        [1, 2, 600].flatMap((length) =>
          [2, CHUNK_LINES].map((chunk) => [`${eolName(eol)}, ${blank} blanks, ${length} characters, ${chunk} lines a chunk`, eol, blank, length, chunk] as const),
        ),
      ),
    ),
  )("%s", (_label, eol, blank, length, chunk) => {
    const statement = statementOf(length, eol);
    expect(statement.length).toBe(length);
    for (const text of [
      blanks(blank, eol) + statement,
      "select 1 from dual; " + blanks(blank, eol) + statement,
      statement + ";" + blanks(blank, eol) + "/" + eol,
    ]) {
      const { model, index } = indexed(text, chunk, eol);
      expect(model.getValue()).toBe(text);
      expectSameAsWholeText(index(), model);
      const found = index().statementAt(text.length);
      expect(model.getValue().slice(found.start, found.end)).toBe(statement);
    }
  });

  it.each([
    ["a one-character statement after a blank and 256 line breaks", " " + "\r\n".repeat(256) + "b", "b"],
    ["a slash after 256 line breaks", "select 1 from dual; \r\n" + "\r\n".repeat(255) + "/", "select 1 from dual"],
    ["a statement after a semicolon, a blank and 256 line breaks", "select 1 from dual; " + "\r\n".repeat(256) + "select 2 from dual", "select 2 from dual"],
  ])("%s, the cursor at the end", (_label, text, expected) => {
    const { model, index } = indexed(text, CHUNK_LINES, "\r\n");
    const found = index().statementAt(text.length);
    expect(model.getValue().slice(found.start, found.end)).toBe(expected);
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

// One edit of the model as the editor makes it: ranges given as offsets of the text before it, replaced at once.
function edit(model: Model, ranges: Edit) {
  const range = (start: number, end: number) => monaco.Range.fromPositions(model.getPositionAt(start), model.getPositionAt(end));
  model.pushEditOperations([], ranges.map(([start, end, text]) => ({ range: range(start, end), text })), () => null);
}

describe("the index of a text as it is edited", () => {
  const pasted = Array.from({ length: 30 }, (_, k) => `select ${k}, :p${k % 4} from t${k};`).join("\n") + "\n";
  const statements = Array.from({ length: 40 }, (_, k) => `update t set a = ${k} where b = :b${k % 3};`).join("\n");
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
          ["an alternative quote typed above statements, an apostrophe in it, and its close", statements,
            [(t) => insert(t, "update t set a = 3", "select q'[it's"), (t) => insert(t, "update t set a = 9", "]' from dual;\n")]],
          ["a block typed above statements, then its slash", statements,
            [(t) => insert(t, "update t set a = 2 ", "begin\n"), (t) => insert(t, "update t set a = 30", "end;\n/\n"), (t) => remove(t, "/\n")]],
          ["a unit's head word typed letter by letter", statements,
            [(t) => insert(t, "update t set a = 5 ", "b"), (t) => insert(t, "update t set a = 5 ", "egin "),
              (t) => removeFirst(t, "egin update")]],
        ] as [string, string, ((t: string) => Edit)[]][]
      ).map(([label, text, edits]) => [`${label}, ${chunk} lines a chunk`, text, edits, chunk] as const),
    ),
  )("%s", (_label, text, edits, chunk) => {
    const { model, index } = indexed(text, chunk);
    for (const e of edits) {
      edit(model, e(model.getValue()));
      expectSameAsWholeText(index(), model);
    }
  });
});

// Random edits against the whole-text rules: several ranges at once, undo, redo and changes of the line breaks, over
// texts of both kinds of line break with Oracle's quoting and PL/SQL units among their pieces.
describe("the index against the whole-text rules, over random edits", () => {
  const PIECES = [
    "'", ";", "\n", "\r\n", "--", "/*", "*/", ":v", ":w1", "x", " ", '"', "q'[", "]'", "Q'{", "}'", "nq'<", ">'", "q'#", "#'",
    "q'\n", "\n'", "begin ", "declare\n", "create or replace ", "function", "procedure ", "package body", "with\n",
    "\n/\n", "/", "end;", "\n\n\n", "select 1 from dual;\n",
  ];
  const SEEDS = 40;
  const OPERATIONS = 30;
  it.each(CHUNKS.flatMap((chunk) => Array.from({ length: SEEDS }, (_, seed) => [chunk, seed] as const)))(
    "%i lines a chunk, seed %i",
    (chunk, seed) => {
      let state = seed * 7919 + chunk;
      const next = (n: number) => ((state = (state * 1103515245 + 12345) & 0x7fffffff), state % n);
      const { model, index } = indexed(script, chunk, next(2) ? "\r\n" : "\n");
      for (let op = 0; op < OPERATIONS; op++) {
        const kind = next(10);
        if (kind === 0) model.undo();
        else if (kind === 1) model.redo();
        else if (kind === 2) (next(2) ? model.pushEOL.bind(model) : model.setEOL.bind(model))(next(2) ? CRLF : LF);
        else {
          const n = model.getValueLength();
          const cuts = Array.from({ length: 1 + next(3) * 2 }, () => next(n + 1)).sort((a, b) => a - b);
          const ranges: Edit = [];
          for (let k = 0; k + 1 < cuts.length; k += 2) {
            const end = next(3) === 0 ? cuts[k + 1] : cuts[k];
            ranges.push([cuts[k], end, next(4) === 0 ? "" : PIECES[next(PIECES.length)]]);
          }
          if (cuts.length === 1) ranges.push([cuts[0], cuts[0], PIECES[next(PIECES.length)]]);
          edit(model, ranges);
        }
        expectSameAsWholeText(index(), model);
      }
    },
  );
});
