// The editor's SQL language, its two themes, its worker and its completion provider, registered once at start.
import EditorWorker from "monaco-esm/editor/editor.worker.js?worker";
import { language as stockSql } from "monaco-esm/languages/definitions/sql/sql.js";
import { monaco, type Monaco } from "./monacoEditor";
import { completionItems, type CatalogLookups, type CompletionItem } from "./completion";
import { ModelIndex, rangeOf } from "./editorText";

(globalThis as unknown as { MonacoEnvironment: Monaco.Environment }).MonacoEnvironment = {
  getWorker: () => new EditorWorker(),
};

export interface CompletionContext {
  connectionId(): string | null;
  autoAlias(): boolean;
  lookups: CatalogLookups;
}

const DARK_RULES: [string, string, string?][] = [
  ["comment", "7b808d", "italic"], ["comment.sql", "7b808d", "italic"],
  ["keyword", "7dabfa"], ["keyword.sql", "7dabfa"],
  ["operator.sql", "8f929c"], ["delimiter.sql", "8f929c"],
  ["string", "86efac"], ["string.sql", "86efac"],
  ["number", "fca5a5"], ["number.sql", "fca5a5"],
  ["predefined.sql", "c4b5fd"], ["identifier.sql", "f2f3f8"], ["variable.parameter.sql", "f0975c"],
];
const LIGHT_RULES: [string, string, string?][] = [
  ["comment", "6b7280", "italic"], ["comment.sql", "6b7280", "italic"],
  ["keyword", "1d4ed8"], ["keyword.sql", "1d4ed8"],
  ["operator.sql", "52525b"], ["delimiter.sql", "52525b"],
  ["string", "15803d"], ["string.sql", "15803d"],
  ["number", "b91c1c"], ["number.sql", "b91c1c"],
  ["predefined.sql", "7c3aed"], ["identifier.sql", "18181b"], ["variable.parameter.sql", "c2560d"],
];

function colours(dark: boolean): Record<string, string> {
  const pick = (a: string, b: string) => (dark ? a : b);
  const c: Record<string, string> = {};
  const set = (keys: string[], a: string, b: string) => keys.forEach((k) => (c[k] = pick(a, b)));
  set(["editor.background", "editorGutter.background"], "#1e2129", "#ffffff");
  set(["editor.foreground", "editorCursor.foreground"], "#f2f3f8", "#18181b");
  set(["editor.lineHighlightBackground"], "#252830", "#f4f4f5");
  set(["editor.lineHighlightBorder"], "#00000000", "#00000000");
  set(["editorLineNumber.foreground"], "#5f636d", "#a1a1aa");
  set(["editorLineNumber.activeForeground"], "#8f929c", "#52525b");
  set(["editor.selectionBackground"], "#485061", "#dbeafe");
  set(["editor.inactiveSelectionBackground"], "#2b303b", "#f4f4f5");
  set(["editorIndentGuide.background1"], "#3c414c", "#e4e4e7");
  set(["editorIndentGuide.activeBackground1"], "#5f636d", "#d4d4d8");
  set(["editorWhitespace.foreground"], "#3c414c", "#e4e4e7");
  set(["editorWidget.background", "editorSuggestWidget.background", "editorHoverWidget.background"], "#2b303b", "#fafafa");
  set(["editorWidget.border", "editorSuggestWidget.border", "editorHoverWidget.border"], "#434853", "#e4e4e7");
  set(["editorSuggestWidget.selectedBackground"], "#3c414c", "#f4f4f5");
  set(["scrollbarSlider.background"], "#43485380", "#a1a1aa60");
  set(["scrollbarSlider.hoverBackground"], "#5f636da0", "#71717a80");
  set(["scrollbarSlider.activeBackground"], "#8f929cc0", "#52525ba0");
  set(["editorBracketMatch.background"], "#3c414c", "#e4e4e7");
  set(["editorBracketMatch.border"], "#5f636d", "#a1a1aa");
  return c;
}

const toRules = (rules: [string, string, string?][]) =>
  rules.map(([token, foreground, fontStyle]) => ({ token, foreground, ...(fontStyle ? { fontStyle } : {}) }));

const KIND = {
  column: monaco.languages.CompletionItemKind.Field,
  table: monaco.languages.CompletionItemKind.Class,
  keyword: monaco.languages.CompletionItemKind.Keyword,
} as const;

function toMonacoItem(item: CompletionItem, range: Monaco.IRange): Monaco.languages.CompletionItem {
  return {
    label: item.label,
    kind: KIND[item.kind],
    detail: item.detail,
    documentation: item.documentation === undefined ? undefined : item.kind === "table" ? { value: item.documentation } : item.documentation,
    insertText: item.insertText,
    insertTextRules: item.snippet ? monaco.languages.CompletionItemInsertTextRule.InsertAsSnippet : undefined,
    sortText: item.sortText,
    range,
  };
}

let syntaxRegistered = false;
let registered = false;

/** Registers the language with its tokenizer, and the themes; later calls do nothing. */
export function registerSqlSyntax(): void {
  if (syntaxRegistered) return;
  syntaxRegistered = true;
  monaco.languages.register({ id: "sql", extensions: [".sql"], aliases: ["SQL"] });
  monaco.languages.setLanguageConfiguration("sql", {
    comments: { lineComment: "--", blockComment: ["/*", "*/"] },
    brackets: [["{", "}"], ["[", "]"], ["(", ")"]],
    autoClosingPairs: [
      { open: "{", close: "}" }, { open: "[", close: "]" }, { open: "(", close: ")" },
      { open: '"', close: '"' }, { open: "'", close: "'" },
    ],
    surroundingPairs: [
      { open: "{", close: "}" }, { open: "[", close: "]" }, { open: "(", close: ")" },
      { open: '"', close: '"' }, { open: "'", close: "'" },
    ],
  });
  monaco.languages.setMonarchTokensProvider("sql", {
    ...stockSql,
    tokenizer: {
      ...stockSql.tokenizer,
      root: [[/:[A-Za-z_]\w*/, "variable.parameter"], ...stockSql.tokenizer.root],
    },
  });
  monaco.editor.defineTheme("app-dark", { base: "vs-dark", inherit: true, rules: toRules(DARK_RULES), colors: colours(true) });
  monaco.editor.defineTheme("app-light", { base: "vs", inherit: true, rules: toRules(LIGHT_RULES), colors: colours(false) });
}

/** Registers the language, the themes and the completion provider; later calls do nothing. */
export function registerSqlLanguage(context: CompletionContext): void {
  if (registered) return;
  registered = true;
  registerSqlSyntax();

  monaco.languages.registerCompletionItemProvider("sql", {
    triggerCharacters: ["."],
    async provideCompletionItems(model, position) {
      const word = model.getWordUntilPosition(position);
      const line = model.getLineContent(position.lineNumber);
      const range = {
        startLineNumber: position.lineNumber,
        endLineNumber: position.lineNumber,
        startColumn: word.startColumn,
        endColumn: position.column,
      };
      // The statement and what lies between it and the cursor, not the whole text.
      const offset = model.getOffsetAt(position);
      const around = ModelIndex.of(model)?.statementAround(offset);
      const items = await completionItems(
        {
          text: around ? model.getValueInRange(rangeOf(model, around.from, around.to)) : model.getValue(),
          cursorOffset: offset - (around?.from ?? 0),
          statement: around && { start: around.statement.start - around.from, end: around.statement.end - around.from },
          lineBefore: line.slice(0, position.column - 1),
          lineAfter: line.slice(position.column - 1),
          word: word.word.slice(0, position.column - word.startColumn),
          connectionId: context.connectionId(),
          autoAlias: context.autoAlias(),
        },
        context.lookups,
      );
      return { suggestions: items.map((i) => toMonacoItem(i, range)), incomplete: true };
    },
  });
}
