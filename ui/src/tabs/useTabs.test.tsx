// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import type { EditedText } from "./tabText";
import { useTabs, type TabsApi } from "./useTabs";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// A shell that answers every call, so that the autosave and the close hold run as in the page.
(globalThis as unknown as { webkit: unknown }).webkit = {
  messageHandlers: {
    command: { postMessage: async () => ({ ok: null }) },
    shell: { postMessage: async () => ({ ok: null }) },
  },
};

const roots: { unmount(): void }[] = [];
afterEach(() => roots.splice(0).forEach((r) => act(() => r.unmount())));

const options = { errorToast: () => undefined };

it("a key that leaves the tab list as it is draws nothing again", async () => {
  let renders = 0;
  let api: TabsApi | null = null;
  function Page() {
    renders++;
    api = useTabs(null, options);
    return null;
  }
  const root = createRoot(document.createElement("div"));
  roots.push(root);
  await act(async () => root.render(<Page />));
  const edited = (text: string, bindNames: string[] = []): EditedText => ({ read: () => text, pieces: () => [text], bindNames });
  // The editor hands on one text while the keys leave its bind names as they are.
  const text = edited("select 1 from dual");
  await act(async () => api!.updateActiveTabSql(text));
  const afterFirst = renders;
  expect(api!.activeTab?.dirty).toBe(true);
  for (let k = 0; k < 5; k++) await act(async () => api!.updateActiveTabSql(text));
  expect(renders).toBe(afterFirst);
  // A key that changes them is drawn.
  await act(async () => api!.updateActiveTabSql(edited("select :n from dual", ["n"])));
  expect([renders, api!.activeTab?.params.map((p) => p.name)]).toEqual([afterFirst + 1, ["n"]]);
});
