// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { toast } from "sonner";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useFolder } from "./useFolder";

type Answer = { ok: unknown } | { err: unknown };

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  vi.restoreAllMocks();
});

// The hook in a bare component; the shell answers the folder dialog with `dialog` and every command with null.
async function mount(dialog: () => Answer) {
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const commands: string[] = [];
  (globalThis as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      command: { postMessage: async ({ name }: { name: string }) => (commands.push(name), { ok: name === "load_settings" ? {} : null }) },
      shell: { postMessage: async () => dialog() },
    },
  };
  let api: ReturnType<typeof useFolder> | null = null;
  function Probe() {
    api = useFolder();
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(<Probe />));
  return { api: () => api!, commands };
}

describe("opening a folder", () => {
  it.each([
    ["a chosen folder becomes the shown one", () => ({ ok: "/home/me/sql" }), "/home/me/sql", null],
    ["a cancelled dialog changes nothing", () => ({ ok: null }), null, null],
    ["a failing dialog says so in a toast", () => ({ err: "No display for the dialog" }), null, "No display for the dialog"],
  ])("%s", async (_what, dialog, shown, failure) => {
    const error = vi.spyOn(toast, "error").mockImplementation(() => 0);
    const { api, commands } = await mount(dialog);
    await act(async () => api().openFolder());
    expect(api().shown).toBe(shown);
    expect(commands.includes("set_last_folder")).toBe(shown !== null);
    if (failure === null) expect(error).not.toHaveBeenCalled();
    else expect(error).toHaveBeenCalledWith("Couldn't open the folder dialog", { description: failure });
  });
});
