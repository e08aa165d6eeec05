// SQL formatting in the Oracle PL/SQL dialect under the person's settings, refusing any result that changes more
// than layout and letter case.
import { formatDialect, plsql } from "sql-formatter";

export interface FormatterSettings {
  keywordCase: string;
  indent: number;
  indentStyle: string;
  logicalOperatorNewline: string;
  linesBetweenQueries: number;
  expressionWidth: number;
}

export const DEFAULT_FORMATTER: FormatterSettings = {
  keywordCase: "upper",
  indent: 4,
  indentStyle: "standard",
  logicalOperatorNewline: "before",
  linesBetweenQueries: 2,
  expressionWidth: 50,
};

export type FormatOutcome = { ok: true; text: string; changed: boolean } | { ok: false; reason: string };

export const NOTHING_TO_FORMAT = "Nothing to format.";
export const UNSAFE_FORMAT = "The formatter would change the statement itself, not just its layout — left as it is.";
export const PARSE_FAILURE = "Couldn't parse the SQL: ";

type Case = "upper" | "lower" | "preserve";
type IndentStyle = "standard" | "tabularLeft" | "tabularRight";

// Stored values the formatter does not know fall back to its defaults rather than making it throw.
const caseOf = (v: string): Case => (v === "lower" || v === "preserve" ? v : "upper");
const styleOf = (v: string): IndentStyle => (v === "tabularLeft" || v === "tabularRight" ? v : "standard");
const whole = (v: number, fallback: number, min: number) => (Number.isInteger(v) && v >= min ? v : fallback);

function firstLine(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.split(/\r?\n/)[0];
}

const squeezed = (s: string) => s.replace(/\s+/g, "").toUpperCase();

type Formatter = typeof formatDialect;

export function formatSql(text: string, settings: FormatterSettings, formatter: Formatter = formatDialect): FormatOutcome {
  if (text.trim() === "") return { ok: false, reason: NOTHING_TO_FORMAT };
  const keywordCase = caseOf(settings.keywordCase);
  let out: string;
  try {
    out = formatter(text, {
      dialect: plsql,
      tabWidth: whole(settings.indent, DEFAULT_FORMATTER.indent, 0),
      useTabs: false,
      keywordCase,
      dataTypeCase: keywordCase,
      functionCase: keywordCase,
      identifierCase: "preserve",
      indentStyle: styleOf(settings.indentStyle),
      logicalOperatorNewline: settings.logicalOperatorNewline === "after" ? "after" : "before",
      expressionWidth: whole(settings.expressionWidth, DEFAULT_FORMATTER.expressionWidth, 1),
      linesBetweenQueries: whole(settings.linesBetweenQueries, DEFAULT_FORMATTER.linesBetweenQueries, 0),
      denseOperators: false,
      newlineBeforeSemicolon: false,
      paramTypes: { named: [":"] },
    });
  } catch (e) {
    return { ok: false, reason: PARSE_FAILURE + firstLine(e) };
  }
  if (squeezed(text) !== squeezed(out)) return { ok: false, reason: UNSAFE_FORMAT };
  if (text.endsWith("\n") && !out.endsWith("\n")) out += "\n";
  out = out.replace(/\r?\n/g, text.includes("\r\n") ? "\r\n" : "\n");
  return { ok: true, text: out, changed: out !== text };
}

/** The toolbar note for a format outcome. */
export function formatNote(outcome: FormatOutcome): string {
  if (!outcome.ok) return outcome.reason;
  return outcome.changed ? "Formatted" : "Already formatted";
}
