// The code editor with its editing features and icon font, without the bundled languages: the SQL language is
// registered by the page itself.
import "monaco-esm/editor/contrib/anchorSelect/browser/anchorSelect.js";
import "monaco-esm/editor/contrib/bracketMatching/browser/bracketMatching.js";
import "monaco-esm/editor/contrib/caretOperations/browser/transpose.js";
import "monaco-esm/editor/contrib/clipboard/browser/clipboard.js";
import "monaco-esm/editor/contrib/codeAction/browser/codeActionContributions.js";
import "monaco-esm/editor/browser/widget/codeEditor/codeEditorWidget.js";
import "monaco-esm/editor/contrib/codelens/browser/codelensController.js";
import "monaco-esm/base/browser/ui/codicons/codicon/codicon.css";
import "monaco-esm/editor/contrib/colorPicker/browser/colorPickerContribution.js";
import "monaco-esm/editor/contrib/comment/browser/comment.js";
import "monaco-esm/editor/contrib/contextmenu/browser/contextmenu.js";
import "monaco-esm/editor/contrib/cursorUndo/browser/cursorUndo.js";
import "monaco-esm/editor/browser/widget/diffEditor/diffEditor.contribution.js";
import "monaco-esm/editor/contrib/diffEditorBreadcrumbs/browser/contribution.js";
import "monaco-esm/editor/contrib/dnd/browser/dnd.js";
import "monaco-esm/editor/contrib/documentSymbols/browser/documentSymbols.js";
import "monaco-esm/editor/contrib/dropOrPasteInto/browser/dropIntoEditorContribution.js";
import "monaco-esm/features/find/register.js";
import "monaco-esm/editor/contrib/floatingMenu/browser/floatingMenu.contribution.js";
import "monaco-esm/editor/contrib/folding/browser/folding.js";
import "monaco-esm/editor/contrib/fontZoom/browser/fontZoom.js";
import "monaco-esm/editor/contrib/format/browser/formatActions.js";
import "monaco-esm/editor/contrib/gotoError/browser/gotoError.js";
import "monaco-esm/editor/standalone/browser/quickAccess/standaloneGotoLineQuickAccess.js";
import "monaco-esm/editor/contrib/gotoSymbol/browser/link/goToDefinitionAtPosition.js";
import "monaco-esm/editor/contrib/gpu/browser/gpuActions.js";
import "monaco-esm/editor/contrib/hover/browser/hoverContribution.js";
import "monaco-esm/editor/contrib/indentation/browser/indentation.js";
import "monaco-esm/editor/contrib/inlayHints/browser/inlayHintsContribution.js";
import "monaco-esm/editor/contrib/inlineCompletions/browser/inlineCompletions.contribution.js";
import "monaco-esm/editor/contrib/inlineProgress/browser/inlineProgress.js";
import "monaco-esm/editor/contrib/inPlaceReplace/browser/inPlaceReplace.js";
import "monaco-esm/editor/contrib/insertFinalNewLine/browser/insertFinalNewLine.js";
import "monaco-esm/editor/standalone/browser/inspectTokens/inspectTokens.js";
import "monaco-esm/editor/standalone/browser/iPadShowKeyboard/iPadShowKeyboard.js";
import "monaco-esm/editor/contrib/lineSelection/browser/lineSelection.js";
import "monaco-esm/editor/contrib/linesOperations/browser/linesOperations.js";
import "monaco-esm/editor/contrib/linkedEditing/browser/linkedEditing.js";
import "monaco-esm/editor/contrib/links/browser/links.js";
import "monaco-esm/editor/contrib/longLinesHelper/browser/longLinesHelper.js";
import "monaco-esm/editor/contrib/middleScroll/browser/middleScroll.contribution.js";
import "monaco-esm/editor/contrib/multicursor/browser/multicursor.js";
import "monaco-esm/editor/contrib/parameterHints/browser/parameterHints.js";
import "monaco-esm/editor/contrib/placeholderText/browser/placeholderText.contribution.js";
import "monaco-esm/editor/standalone/browser/quickAccess/standaloneCommandsQuickAccess.js";
import "monaco-esm/editor/standalone/browser/quickAccess/standaloneHelpQuickAccess.js";
import "monaco-esm/editor/standalone/browser/quickAccess/standaloneGotoSymbolQuickAccess.js";
import "monaco-esm/editor/contrib/readOnlyMessage/browser/contribution.js";
import "monaco-esm/editor/standalone/browser/referenceSearch/standaloneReferenceSearch.js";
import "monaco-esm/editor/contrib/rename/browser/rename.js";
import "monaco-esm/editor/contrib/sectionHeaders/browser/sectionHeaders.js";
import "monaco-esm/editor/contrib/semanticTokens/browser/viewportSemanticTokens.js";
import "monaco-esm/editor/contrib/smartSelect/browser/smartSelect.js";
import "monaco-esm/editor/contrib/snippet/browser/snippetController2.js";
import "monaco-esm/editor/contrib/stickyScroll/browser/stickyScrollContribution.js";
import "monaco-esm/editor/contrib/suggest/browser/suggestInlineCompletions.js";
import "monaco-esm/editor/standalone/browser/toggleHighContrast/toggleHighContrast.js";
import "monaco-esm/editor/contrib/toggleTabFocusMode/browser/toggleTabFocusMode.js";
import "monaco-esm/editor/contrib/tokenization/browser/tokenization.js";
import "monaco-esm/editor/contrib/unicodeHighlighter/browser/unicodeHighlighter.js";
import "monaco-esm/editor/contrib/unusualLineTerminators/browser/unusualLineTerminators.js";
import "monaco-esm/editor/contrib/wordHighlighter/browser/wordHighlighter.js";
import "monaco-esm/editor/contrib/wordOperations/browser/wordOperations.js";
import "monaco-esm/editor/contrib/wordPartOperations/browser/wordPartOperations.js";
import "monaco-esm/editor/browser/coreCommands.js";
import "monaco-esm/editor/contrib/caretOperations/browser/caretOperations.js";
import "monaco-esm/editor/contrib/dropOrPasteInto/browser/copyPasteContribution.js";
import "monaco-esm/editor/contrib/find/browser/findController.js";
import "monaco-esm/editor/contrib/gotoSymbol/browser/goToCommands.js";
import "monaco-esm/editor/contrib/gotoError/browser/markerSelectionStatus.js";
import "monaco-esm/editor/contrib/semanticTokens/browser/documentSemanticTokens.js";
import "monaco-esm/editor/contrib/structuralDiff/common/structuralDiff.contribution.js";
import "monaco-esm/editor/contrib/suggest/browser/suggestController.js";
import "monaco-esm/editor/common/standaloneStrings.js";
import "monaco-esm/base/browser/ui/codicons/codicon/codicon-modifiers.css";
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
