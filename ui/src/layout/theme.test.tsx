// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { ThemeProvider, useTheme } from "./theme";

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.documentElement.className = "";
});

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));

// The provider on a document written with the given class; the settings answer `saved`.
async function mount(rootClass: string, saved: string) {
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  document.documentElement.className = rootClass;
  const seen: string[] = [];
  const windowThemes: unknown[] = [];
  (globalThis as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      command: { postMessage: async ({ name }: { name: string }) => ({ ok: name === "load_settings" ? { theme: saved } : null }) },
      shell: { postMessage: async (m: { op: string; theme?: string }) => (m.op === "set_window_theme" && windowThemes.push(m.theme), { ok: null }) },
    },
  };
  let toggle = () => undefined as void;
  function Probe() {
    const t = useTheme();
    seen.push(t.theme);
    toggle = t.toggle;
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () =>
    root!.render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    ),
  );
  await settle();
  return { seen, windowThemes, toggle: () => act(() => toggle()) };
}

describe("the theme", () => {
  it.each([
    ["a light document stays light when the settings say light", "", "light", ["light"]],
    ["a dark document stays dark when the settings say dark", "dark", "dark", ["dark"]],
    ["a dark document turns light when the settings say light", "dark", "light", ["dark", "light"]],
  ])("%s, and the window follows", async (_what, rootClass, saved, themes) => {
    const { seen, windowThemes } = await mount(rootClass, saved);
    expect([...new Set(seen)]).toEqual(themes);
    expect(document.documentElement.classList.contains("dark")).toBe(saved === "dark");
    expect(windowThemes.at(-1)).toBe(saved);
  });

  it("a toggle switches the page and the window together", async () => {
    const { windowThemes, toggle } = await mount("", "light");
    await toggle();
    await settle();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(windowThemes.at(-1)).toBe("dark");
  });
});
