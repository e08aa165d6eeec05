// The terminal's colour tables, one per page theme.
import type { ITheme } from "@xterm/xterm";
import type { Theme } from "../layout/theme";

const DARK: ITheme = {
  background: "#1e2129",
  foreground: "#f2f3f8",
  cursor: "#f2f3f8",
  cursorAccent: "#1e2129",
  selectionBackground: "#485061",
  black: "#2b303b",
  red: "#f87171",
  green: "#86efac",
  yellow: "#fde047",
  blue: "#7dd3fc",
  magenta: "#c4b5fd",
  cyan: "#67e8f9",
  white: "#f2f3f8",
  brightBlack: "#5f636d",
  brightRed: "#fca5a5",
  brightGreen: "#bbf7d0",
  brightYellow: "#fef08a",
  brightBlue: "#bae6fd",
  brightMagenta: "#ddd6fe",
  brightCyan: "#a5f3fc",
  brightWhite: "#fafafa",
};

const LIGHT: ITheme = {
  background: "#ffffff",
  foreground: "#18181b",
  cursor: "#18181b",
  cursorAccent: "#ffffff",
  selectionBackground: "#dbeafe",
  black: "#18181b",
  red: "#b91c1c",
  green: "#15803d",
  yellow: "#a16207",
  blue: "#1d4ed8",
  magenta: "#7c3aed",
  cyan: "#0e7490",
  white: "#a1a1aa",
  brightBlack: "#71717a",
  brightRed: "#dc2626",
  brightGreen: "#16a34a",
  brightYellow: "#ca8a04",
  brightBlue: "#2563eb",
  brightMagenta: "#8b5cf6",
  brightCyan: "#0891b2",
  brightWhite: "#18181b",
};

export function terminalTheme(theme: Theme): ITheme {
  return theme === "light" ? LIGHT : DARK;
}
