// The page's theme: dark until the settings say otherwise; the root element's "dark" class picks the colour tokens.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../bridge";

export type Theme = "dark" | "light";

interface ThemeApi {
  theme: Theme;
  toggle(): void;
}

const ThemeContext = createContext<ThemeApi>({ theme: "dark", toggle: () => undefined });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>("dark");

  useEffect(() => {
    invoke<{ theme: Theme }>("load_settings", {}).then(
      (s) => setTheme(s.theme),
      (e) => console.warn("Couldn't load the theme:", e),
    );
  }, []);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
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
