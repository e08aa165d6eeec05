// The SQL editor's options, apart from its model and theme.
import { MONO } from "../lib/fonts";
import type { Monaco } from "./monacoEditor";

export const EDITOR_OPTIONS: Monaco.editor.IStandaloneEditorConstructionOptions = {
  minimap: { enabled: false },
  fontSize: 13,
  fontFamily: MONO,
  fontLigatures: true,
  lineNumbersMinChars: 3,
  padding: { top: 12, bottom: 12 },
  scrollBeyondLastLine: false,
  stickyScroll: { enabled: false },
  renderLineHighlight: "all",
  cursorBlinking: "smooth",
  smoothScrolling: true,
  wordWrap: "on",
  tabSize: 2,
  bracketPairColorization: { enabled: false },
  quickSuggestions: { other: true, comments: false, strings: false },
  quickSuggestionsDelay: 120,
  suggestOnTriggerCharacters: true,
  wordBasedSuggestions: "off",
  parameterHints: { enabled: false },
  acceptSuggestionOnEnter: "on",
  tabCompletion: "on",
  snippetSuggestions: "none",
  suggest: { showWords: false, preview: false, shareSuggestSelections: false },
  suggestSelection: "first",
  scrollbar: { verticalScrollbarSize: 10, horizontalScrollbarSize: 10 },
};

/** The theme the editor shows for the page's theme. */
export const editorTheme = (theme: "dark" | "light") => (theme === "dark" ? "app-dark" : "app-light");
