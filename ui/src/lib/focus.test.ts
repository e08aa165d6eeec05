// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { focusFirstField } from "./focus";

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
