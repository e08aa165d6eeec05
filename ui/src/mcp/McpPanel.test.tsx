// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import * as Tooltip from "@radix-ui/react-tooltip";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { McpSnapshot, McpStatus } from "./model";
import { McpPanel } from "./McpPanel";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const STATUS: McpStatus = { enabled: true, running: true, port: 8765, token: "secret-token", url: "http://127.0.0.1:8765", error: null };

let root: Root | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
});

function draw(model: McpSnapshot) {
  const actions = { setEnabled: vi.fn(), setPort: vi.fn(), regenerateToken: vi.fn() };
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  const render = (m: McpSnapshot) =>
    act(() => root!.render(<Tooltip.Provider><McpPanel model={m} actions={actions} /></Tooltip.Provider>));
  render(model);
  const port = () => host.querySelector<HTMLInputElement>("[data-testid=mcp-port]")!;
  return { host, actions, render, port };
}

// Types into a controlled input the way React notices.
function type(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const enter = (input: HTMLInputElement) =>
  act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
const blur = (input: HTMLInputElement) => act(() => void input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));

describe("the MCP panel", () => {
  it("before the first status: Off, an empty port, no token, and the switch disabled", () => {
    const { host, port } = draw({ status: null, busy: false, error: null });
    expect(host.querySelector("[data-testid=mcp-status]")!.textContent).toBe("Off");
    expect(port().value).toBe("");
    expect(host.querySelector("[data-testid=mcp-token]")!.textContent).toBe("");
    expect(host.querySelector<HTMLButtonElement>("[data-testid=mcp-switch]")!.disabled).toBe(true);
  });

  it("Enter then blur commits once; a refused port is kept in the field and not sent", () => {
    const { actions, port } = draw({ status: STATUS, busy: false, error: null });
    expect(port().value).toBe("8765");
    type(port(), "80x");
    expect(port().value).toBe("80");
    enter(port());
    blur(port());
    expect(actions.setPort).not.toHaveBeenCalled();
    expect(port().value).toBe("80");
    type(port(), "8080");
    enter(port());
    blur(port());
    expect(actions.setPort.mock.calls).toEqual([[8080]]);
  });

  it("the status's own port sends nothing; a cleared field shows the current port", () => {
    const { actions, port } = draw({ status: STATUS, busy: false, error: null });
    blur(port());
    expect(actions.setPort).not.toHaveBeenCalled();
    type(port(), "");
    expect(port().value).toBe("8765");
  });

  it("masks the token with twenty bullets until the eye is pressed", () => {
    const { host } = draw({ status: STATUS, busy: false, error: null });
    const token = () => host.querySelector("[data-testid=mcp-token]")!.textContent;
    expect(token()).toBe("•".repeat(20));
    act(() => host.querySelector<HTMLButtonElement>("button[aria-label='Show token']")!.click());
    expect(token()).toBe("secret-token");
  });

  it("the switch is disabled while busy and shows both errors", () => {
    const { host, render, actions } = draw({ status: { ...STATUS, running: false, error: "Port 8765 is in use" }, busy: false, error: null });
    const button = () => host.querySelector<HTMLButtonElement>("[data-testid=mcp-switch]")!;
    expect(button().textContent).toBe("Turn off");
    act(() => button().click());
    expect(actions.setEnabled.mock.calls).toEqual([[false]]);
    render({ status: STATUS, busy: true, error: "Couldn't save settings" });
    expect(button().disabled).toBe(true);
    expect(host.querySelector("[data-testid=mcp-error]")!.textContent).toBe("Couldn't save settings");
    render({ status: { ...STATUS, running: false, error: "Port 8765 is in use" }, busy: false, error: null });
    expect(host.querySelector("[data-testid=mcp-status]")!.textContent).toBe("Not running");
    expect(host.querySelector("[data-testid=mcp-status-error]")!.textContent).toBe("Port 8765 is in use");
  });
});
