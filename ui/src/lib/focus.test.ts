// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { focusFirstField, revealIn } from "./focus";

afterEach(() => {
  document.body.innerHTML = "";
});

function open(html: string) {
  const root = document.createElement("div");
  root.tabIndex = -1;
  root.innerHTML = html;
  document.body.appendChild(root);
  const event = new CustomEvent("focusScope.autoFocusOnMount", { cancelable: true });
  root.addEventListener(event.type, focusFirstField);
  root.dispatchEvent(event);
  return { root, prevented: event.defaultPrevented };
}

describe("a dialog's focus on opening", () => {
  it.each([
    ["an info button before the first field", `<button id="info">i</button><input id="name">`, "name"],
    ["a disabled field before an enabled one", `<input disabled><textarea id="sql"></textarea>`, "sql"],
    ["a hidden input before a select", `<input type="hidden"><button>x</button><select id="kind"></select>`, "kind"],
    ["radio cards", `<button id="close">x</button><button role="radio" id="fusion">Fusion</button>`, "fusion"],
  ])("with %s, lands on the first field", (_label, html, id) => {
    const { prevented } = open(html);
    expect(prevented).toBe(true);
    expect(document.activeElement?.id).toBe(id);
  });

  it("lands on the dialog itself when it has only buttons", () => {
    const { root } = open(`<button id="info">i</button><button>Close</button>`);
    expect(document.activeElement).toBe(root);
  });
});

describe("bringing an element into a scroller's view", () => {
  // The scroller shows 100 px from y 50; the element's box is given relative to the window.
  const place = (el: HTMLElement, top: number, height: number) =>
    (el.getBoundingClientRect = () => ({ top, bottom: top + height, height, left: 0, right: 10, width: 10, x: 0, y: top }) as DOMRect);

  it.each([
    ["already in view", 60, 30, 200],
    ["below the view", 170, 40, 260],
    ["partly below the view", 130, 40, 220],
    ["above the view", 20, 20, 170],
    ["taller than the view, below it", 120, 300, 270],
    ["taller than the view, starting above it", 10, 300, 160],
  ])("%s", (_label, top, height, scrolled) => {
    const scroller = document.createElement("div");
    const el = document.createElement("div");
    scroller.appendChild(el);
    document.body.appendChild(scroller);
    scroller.scrollTop = 200;
    place(scroller, 50, 100);
    place(el, top, height);
    revealIn(scroller, el);
    expect(scroller.scrollTop).toBe(scrolled);
  });
});
