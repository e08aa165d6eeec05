// What the editor benchmark asks of a page, the program's or the bare editor's, read from the editor's DOM alone so
// that both pages answer alike: after each frame that changed the editor, the time and what the frame shows (the
// typed line's length, the cursor's place, whether a text is in view), and the longest time the page's thread did
// not answer a 4 ms timer. `installProbe` is handed to the program's page as its source, so it holds all it uses.
export function installProbe() {
  const editor = () => document.querySelector(".monaco-editor");
  const lines = () => [...document.querySelectorAll(".monaco-editor .view-line")].map((l) => l.textContent.replace(/\u00a0/g, " "));
  const readers = {
    // The length of the line that the typing began (its first typed character is one no SQL line starts with).
    typed: (first) => lines().find((l) => l.trimStart().startsWith(first))?.trim().length ?? 0,
    // The cursor's line number and its distance from the line's start.
    cursor: () => {
      const line = document.querySelector(".monaco-editor .active-line-number")?.textContent ?? "";
      const cursor = document.querySelector(".monaco-editor .cursors-layer .cursor");
      return `${line}:${cursor ? Math.round(parseFloat(cursor.style.left)) : ""}`;
    },
    // The last line number in view.
    lastLine: () =>
      Math.max(0, ...[...document.querySelectorAll(".monaco-editor .line-numbers")].map((e) => Number(e.textContent) || 0)),
    // The lines in view.
    view: () => lines().join("\n"),
    // Whether a text is in view.
    shows: (text) => lines().some((l) => l.includes(text)),
  };

  // Where the page's viewport lies on the screen, from the pointer's last move over it.
  let viewport = null;
  addEventListener("mousemove", (e) => (viewport = { x: e.screenX - e.clientX, y: e.screenY - e.clientY }), true);

  let phase = null;
  let observer = null;
  let beat = 0;
  let lastBeat = performance.now();
  const check = () => {
    if (!phase) return;
    const v = readers[phase.reader](phase.arg);
    if (v !== phase.last) {
      phase.last = v;
      phase.entries.push({ t: Date.now(), v });
    }
  };
  const watch = () => {
    observer?.disconnect();
    const root = editor();
    if (!root) return;
    // A change of the editor's DOM is painted in the frame it was made in; the timer runs after that frame.
    observer = new MutationObserver(() => setTimeout(check, 0));
    observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  };

  window.__bench = {
    /** Starts a phase: from now on, what `reader` reads after each frame that changed the editor. */
    start(reader, arg = null) {
      watch();
      phase = { reader, arg, last: undefined, entries: [], maxGap: 0 };
      check();
      clearInterval(beat);
      lastBeat = performance.now();
      beat = setInterval(() => {
        const now = performance.now();
        if (phase) phase.maxGap = Math.max(phase.maxGap, now - lastBeat);
        lastBeat = now;
      }, 4);
      return phase.entries.length;
    },
    /** The phase so far: its entries and the longest gap between timer runs, in ms. */
    log: () => ({ entries: phase?.entries ?? [], maxGap: phase?.maxGap ?? 0 }),
    read: (reader, arg = null) => readers[reader](arg),
    /** Where the viewport lies on the screen, once the pointer has moved over it; else null. */
    viewport: () => viewport,
    /** The screen point at the middle of the first element that `css` selects, or at `fx`, `fy` of its box. */
    point(css, fx = 0.5, fy = 0.5) {
      const e = document.querySelector(css);
      if (!e || !viewport) return null;
      const r = e.getBoundingClientRect();
      return { x: Math.round(viewport.x + r.left + r.width * fx), y: Math.round(viewport.y + r.top + r.height * fy) };
    },
    /** A screen point in the window, taken from where the window says it is. */
    roughly: () => ({ x: Math.round(screenX + outerWidth / 2), y: Math.round(screenY + outerHeight / 2) }),
    /** What the page shows: the tabs, the active one, and the editor's last line in view. */
    state: () => ({
      tabs: [...document.querySelectorAll("[data-testid=tab]")].map((t) => `${t.getAttribute("aria-selected")}:${t.textContent}`),
      lastLine: readers.lastLine(),
      focus: document.activeElement?.className ?? null,
    }),
    /** The editor's box. */
    box() {
      const r = editor().getBoundingClientRect();
      return { width: Math.round(r.width), height: Math.round(r.height) };
    },
    /** Puts `text` in a selected text field for a copy, away from the editor. */
    copySource(text) {
      let area = document.getElementById("bench-copy");
      if (!area) {
        area = document.createElement("textarea");
        area.id = "bench-copy";
        area.style.cssText = "position:fixed;left:0;bottom:0;width:40px;height:20px;opacity:0.01";
        area.addEventListener("copy", () => (area.dataset.copied = "true"));
        document.body.appendChild(area);
      }
      area.value = text;
      area.dataset.copied = "false";
      area.focus();
      area.select();
      return document.activeElement === area;
    },
    /** Whether the field of `copySource` has been copied from since. */
    copied: () => document.getElementById("bench-copy")?.dataset.copied === "true",
    /** Gives the editor the keys again, where its cursor was. */
    focusEditor() {
      document.querySelector(".monaco-editor .native-edit-context, .monaco-editor textarea.inputarea")?.focus();
      return !!document.activeElement?.closest(".monaco-editor");
    },
    /** Resolves once the page's thread has answered its timer within 50 ms for `ms` on end (at most 60 s). */
    quiet(ms) {
      return new Promise((resolve) => {
        const end = performance.now() + 60000;
        let last = performance.now();
        let calmSince = last;
        const tick = () => {
          const now = performance.now();
          if (now - last > 50) calmSince = now;
          last = now;
          if (now - calmSince >= ms || now > end) resolve(now - calmSince >= ms);
          else setTimeout(tick, 10);
        };
        setTimeout(tick, 10);
      });
    },
  };
}
