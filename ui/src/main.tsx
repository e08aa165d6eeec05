import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/geist";
import "@fontsource-variable/jetbrains-mono";
import "./index.css";
// Installs the shell's event entry before anything renders.
import { invoke } from "./lib/commands";
import { panelLayoutStore } from "./layout/panelLayoutStore";
import { ThemeProvider } from "./layout/theme";
import type { RestoredSession } from "./tabs/tabModel";
import App from "./App";


// Nothing is drawn before the last session has been read.
async function start() {
  let restored: RestoredSession | null = null;
  try {
    restored = await invoke("load_session", {});
    panelLayoutStore.seed(restored.layout, restored.sidebarOpen);
  } catch (e) {
    console.warn("Couldn't restore the last session:", e);
  }
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ThemeProvider>
        <App restored={restored} />
      </ThemeProvider>
    </StrictMode>,
  );
}

void start();
