import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
  },
});
