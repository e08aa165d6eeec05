// The code editor from its ESM entry points with only what the SQL editor uses: the core with its editing commands,
// find, folding, suggestions, hovers, bracket matching, multiple cursors, clipboard, context menu and formatting.
// The SQL language is registered by the page itself; the rest of the editor's features stay out of the bundle.
import "monaco-esm/base/browser/ui/codicons/codicon/codicon.css";
import "monaco-esm/base/browser/ui/codicons/codicon/codicon-modifiers.css";
import "monaco-esm/editor/browser/coreCommands.js";
import "monaco-esm/editor/browser/widget/codeEditor/codeEditorWidget.js";
import "monaco-esm/editor/common/standaloneStrings.js";
import "monaco-esm/editor/contrib/bracketMatching/browser/bracketMatching.js";
import "monaco-esm/editor/contrib/clipboard/browser/clipboard.js";
import "monaco-esm/editor/contrib/comment/browser/comment.js";
import "monaco-esm/editor/contrib/contextmenu/browser/contextmenu.js";
import "monaco-esm/editor/contrib/cursorUndo/browser/cursorUndo.js";
import "monaco-esm/features/find/register.js";
import "monaco-esm/editor/contrib/folding/browser/folding.js";
import "monaco-esm/editor/contrib/format/browser/formatActions.js";
import "monaco-esm/editor/contrib/hover/browser/hoverContribution.js";
import "monaco-esm/editor/contrib/linesOperations/browser/linesOperations.js";
import "monaco-esm/editor/contrib/multicursor/browser/multicursor.js";
import "monaco-esm/editor/contrib/suggest/browser/suggestController.js";
import "monaco-esm/editor/contrib/wordOperations/browser/wordOperations.js";
import * as api from "monaco-esm/editor/editor.api.js";
import { BrowserClipboardService } from "monaco-esm/platform/clipboard/browser/clipboardService.js";
import type * as Monaco from "monaco-editor";

// On WebKit the clipboard service starts a clipboard write on every click and key press, for writes that arrive
// later from extension workers; the web view refuses each one and the service logs an error for it. The editor here
// has no such writers: its copy goes through the copy event, and the service's plain write still works without it.
(BrowserClipboardService.prototype as unknown as { installWebKitWriteTextWorkaround(): void }).installWebKitWriteTextWorkaround =
  () => undefined;

export const monaco = api as unknown as typeof Monaco;
export type { Monaco };
