// The terminal emulator and its fit add-on, a chunk of their own: loaded once the window has painted.
import "@xterm/xterm/css/xterm.css";

export { FitAddon } from "@xterm/addon-fit";
export { Terminal } from "@xterm/xterm";
