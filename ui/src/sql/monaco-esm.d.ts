declare module "monaco-esm/languages/definitions/sql/sql.js" {
  import type { languages } from "monaco-editor";
  export const conf: languages.LanguageConfiguration;
  export const language: languages.IMonarchLanguage & { tokenizer: Record<string, languages.IMonarchLanguageRule[]> };
}
declare module "monaco-esm/platform/clipboard/browser/clipboardService.js" {
  export const BrowserClipboardService: { prototype: object };
}
