// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Invoke } from "../lib/commands";
import type { PlannedItem } from "./impex";
import { ImportConnectionsDialog } from "./ImpexDialogs";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
});

const planned = (nickname: string, outcome: PlannedItem["outcome"], finalNickname = nickname): PlannedItem => ({
  nickname, finalNickname, kind: "fusion", baseUrl: "https://x", authType: "sso", outcome, reason: null,
});

function draw() {
  const answers: [string, (plan: PlannedItem[]) => void][] = [];
  const invoke = vi.fn(
    (name: string, args: Record<string, unknown>) =>
      new Promise((resolve) => {
        if (name === "preview_connection_import") answers.push([args.path as string, resolve]);
      }),
  ) as unknown as Invoke;
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  const render = (path: string | null) =>
    act(() => root!.render(<ImportConnectionsDialog path={path} onClose={() => undefined} onImported={async () => undefined} invoke={invoke} />));
  // Answers the first request still pending for the path.
  const answer = (path: string, plan: PlannedItem[]) =>
    act(async () => {
      const at = answers.findIndex(([p]) => p === path);
      answers.splice(at, 1)[0][1](plan);
    });
  const dialogText = () => document.querySelector("[data-testid=import-connections-dialog]")?.textContent ?? null;
  return { render, answer, dialogText };
}

describe("the import dialog", () => {
  it("shows the plan's summary, a renamed item's old name and the Import count", async () => {
    const { render, answer, dialogText } = draw();
    render("/tmp/a.json");
    expect(dialogText()).toContain("Reading the file…");
    await answer("/tmp/a.json", [planned("Prod", "new"), planned("Test", "renamed", "Test (2)"), planned("Dev", "duplicate")]);
    expect(document.querySelector("[data-testid=import-summary]")!.textContent).toBe("2 will be added, 1 already there.");
    expect(dialogText()).toContain("Test (2) (was “Test”)");
    const button = document.querySelector<HTMLButtonElement>("[data-testid=import-button]")!;
    expect([button.textContent, button.disabled]).toEqual(["Import 2", false]);
  });

  it("drops a preview that answers after the path changed or the dialog closed", async () => {
    const { render, answer, dialogText } = draw();
    render("/tmp/old.json");
    render("/tmp/new.json");
    await answer("/tmp/old.json", [planned("Old", "new")]);
    expect(dialogText()).toContain("Reading the file…");
    await answer("/tmp/new.json", [planned("Dup", "duplicate")]);
    expect(document.querySelector("[data-testid=import-summary]")!.textContent).toBe("Nothing to add, 1 already there.");
    expect(document.querySelector<HTMLButtonElement>("[data-testid=import-button]")!.disabled).toBe(true);

    // Closed and opened again on the same file: only the second preview counts.
    render("/tmp/again.json");
    render(null);
    render("/tmp/again.json");
    await answer("/tmp/again.json", [planned("Stale", "new")]);
    expect(dialogText()).toContain("Reading the file…");
    await answer("/tmp/again.json", [planned("Fresh", "new")]);
    expect(dialogText()).toContain("Fresh");
    expect(dialogText()).not.toContain("Stale");
  });
});
