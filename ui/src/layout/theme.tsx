// The page's theme: the document starts in the saved theme (the shell sets the root's class before anything is
// drawn; dark without a shell), and follows the settings once they have loaded. The root element's "dark" class picks
// the colour tokens, and the window's own parts follow through the shell.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { setWindowTheme } from "../bridge";
import { invoke } from "../lib/commands";

export type Theme = "dark" | "light";

interface ThemeApi {
  theme: Theme;
  toggle(): void;
}

const ThemeContext = createContext<ThemeApi>({ theme: "dark", toggle: () => undefined });

const initialTheme = (): Theme =>
  typeof document === "undefined" || document.documentElement.classList.contains("dark") ? "dark" : "light";

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(initialTheme);

  useEffect(() => {
    invoke("load_settings", {}).then(
      (s) => setTheme(s.theme),
      (e) => console.warn("Couldn't load the theme:", e),
    );
  }, []);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
    setWindowTheme(theme).catch((e) => console.warn("Couldn't set the window's theme:", e));
  }, [theme]);

  const current = useRef(theme);
  current.current = theme;
  const toggle = useCallback(() => {
    const next: Theme = current.current === "dark" ? "light" : "dark";
    current.current = next;
    setTheme(next);
    invoke("set_theme", { theme: next }).catch((e) => console.warn("Couldn't save the theme:", e));
  }, []);

  return <ThemeContext.Provider value={{ theme, toggle }}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
