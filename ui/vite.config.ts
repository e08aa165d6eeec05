import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Parts of the code editor that its core modules import but the SQL editor never reaches: the diff editors (only
// made by the API's diff-editor calls), the GPU line renderer (only with its experimental option on), the inlay-hint,
// colour and go-to-definition hovers and the paste-as controller (their contributions are not part of this build),
// and the marker hover with its quick fixes (the page sets no markers). Each is replaced by the least its importers need, so that their trees stay out of the bundle.
const EDITOR = "/monaco-editor/esm/vs/";
const notBuiltIn = (what: string) => `{ constructor() { throw new Error("${what} is not part of this editor"); } }`;
const editorLeftOut: Record<string, string> = {
  "editor/browser/widget/diffEditor/diffEditorWidget.js":
    `export class DiffEditorWidget ${notBuiltIn("The diff editor")}\nexport function toLineChanges() { return []; }`,
  "editor/browser/widget/multiDiffEditor/multiDiffEditorWidget.js":
    `export class MultiDiffEditorWidget ${notBuiltIn("The multi-file diff editor")}`,
  "editor/browser/gpu/viewGpuContext.js": `export class ViewGpuContext ${notBuiltIn("GPU rendering")}`,
  "editor/browser/viewParts/viewLinesGpu/viewLinesGpu.js": `export class ViewLinesGpu ${notBuiltIn("GPU rendering")}`,
  "editor/browser/viewParts/rulersGpu/rulersGpu.js": `export class RulersGpu ${notBuiltIn("GPU rendering")}`,
  "editor/browser/viewParts/gpuMark/gpuMark.js": `export class GpuMarkOverlay ${notBuiltIn("GPU rendering")}`,
  "editor/contrib/inlayHints/browser/inlayHintsHover.js": "export class InlayHintsHover {}",
  "editor/contrib/colorPicker/browser/hoverColorPicker/hoverColorPickerParticipant.js":
    "export class ColorHover {}\nexport class HoverColorPickerParticipant {}",
  "editor/contrib/colorPicker/browser/hoverColorPicker/hoverColorPicker.js":
    "export function isOnColorDecorator() { return false; }",
  "editor/contrib/dropOrPasteInto/browser/copyPasteController.js":
    "export class CopyPasteController { static get() { return null; } }",
  "editor/contrib/gotoSymbol/browser/link/goToDefinitionAtPosition.js":
    "export class GotoDefinitionAtPositionEditorContribution { static get() { return null; } }",
  "editor/contrib/hover/browser/markerHoverParticipant.js": `import { RenderedHoverParts } from "./hoverTypes.js";
export class MarkerHover {}
export class MarkerHoverParticipant {
  hoverOrdinal = 1;
  computeSync() { return []; }
  renderHoverParts() { return new RenderedHoverParts([]); }
  getAccessibleContent() { return ""; }
}`,
};

export default defineConfig({
  plugins: [
    react(),
    tailwindcss(),
    {
      name: "editor-left-out",
      enforce: "pre",
      load(id) {
        const at = id.indexOf(EDITOR);
        return at >= 0 ? editorLeftOut[id.slice(at + EDITOR.length)] : undefined;
      },
    },
  ],
  // The shell serves the files from its own scheme at the root.
  base: "/",
  // The code editor's own modules, reached past its package exports (which hide its style sheets).
  resolve: { alias: { "monaco-esm": new URL("./node_modules/monaco-editor/esm/vs", import.meta.url).pathname } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 8000,
    // The main script holds the page's frame; the code editor is a chunk of its own, loaded once the frame is up,
    // and its worker a file of its own.
  },
  worker: { format: "es" },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A test's first drawing loads its modules, which takes a while on a busy machine; the limits only end a hang.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
