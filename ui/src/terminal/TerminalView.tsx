// The Terminal tab: the shell's screen, kept mounted while the tab is hidden. The emulator and the shell start with
// the page, once its first complete picture has painted.
import type { Terminal } from "@xterm/xterm";
import { useEffect, useRef } from "react";
import { firstPaint } from "../layout/firstPaint";
import { useTheme } from "../layout/theme";
import { MONO } from "../lib/fonts";
import { isPasteKey, TerminalSession } from "./session";
import { terminalTheme } from "./themes";

export function TerminalView({ className }: { className?: string }) {
  const { theme } = useTheme();
  const container = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const themeNow = useRef(theme);
  themeNow.current = theme;

  useEffect(() => {
    const el = container.current;
    if (!el) return;
    let gone = false;
    let session: TerminalSession | null = null;
    let observer: ResizeObserver | null = null;
    let emulator: Terminal | null = null;

    const setUp = ({ Terminal, FitAddon }: typeof import("./emulator")) => {
      const t = new Terminal({
        fontFamily: MONO,
        fontSize: 13,
        lineHeight: 1.2,
        cursorBlink: true,
        scrollback: 5000,
        theme: terminalTheme(themeNow.current),
      });
      const fit = new FitAddon();
      t.loadAddon(fit);
      emulator = t;
      term.current = t;

      // Fits only a visible container, so a hidden tab never yields a zero size.
      const fitted = () => {
        if (el.clientWidth === 0 || el.clientHeight === 0) return undefined;
        const proposed = fit.proposeDimensions();
        if (!proposed || !(proposed.cols > 0) || !(proposed.rows > 0)) return undefined;
        fit.fit();
        return { cols: t.cols, rows: t.rows };
      };

      // The font first, so the first fit measures its cells.
      const fontReady = document.fonts?.load(`13px ${MONO}`).catch(() => undefined) ?? Promise.resolve();
      void fontReady.then(() => {
        if (gone) return;
        t.open(el);
        fitted();
        t.attachCustomKeyEventHandler((e) => {
          if (!isPasteKey(e)) return true;
          if (e.type === "keydown") {
            e.preventDefault();
            navigator.clipboard?.readText().then(
              (text) => {
                if (text && !gone) t.paste(text);
              },
              () => undefined,
            );
          }
          return false;
        });
        session = new TerminalSession(t);
        session.start();
        // Refit after layout settles, so fitting never feeds back into the same observation.
        observer = new ResizeObserver(() => requestAnimationFrame(() => session?.resize(fitted())));
        observer.observe(el);
      });
    };

    void firstPaint
      .then(() => import("./emulator"))
      .then(
        (m) => {
          if (!gone) setUp(m);
        },
        (e: unknown) => {
          // Without its code there is no emulator to write the failure into.
          if (!gone) console.warn("Failed to start terminal:", e);
        },
      );

    return () => {
      gone = true;
      observer?.disconnect();
      session?.dispose();
      emulator?.dispose();
      term.current = null;
    };
  }, []);

  useEffect(() => {
    if (term.current) term.current.options.theme = terminalTheme(theme);
  }, [theme]);

  return (
    <div
      ref={container}
      className={className}
      data-testid="terminal"
      style={{ backgroundColor: terminalTheme(theme).background }}
    />
  );
}
