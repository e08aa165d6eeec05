// @vitest-environment jsdom
import { act, useState } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ExportDialog } from "./ExportDialog";
import type { RanQuery } from "./types";

type Handler = (args: Record<string, unknown>) => unknown;

interface Call {
  name: string;
  args: Record<string, unknown>;
}

const calls: Call[] = [];
let commands: Record<string, Handler> = {};
let saveAnswer: string | null = "/home/kim/out.csv";

function installShell() {
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  (globalThis as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      command: {
        postMessage: async ({ name, args }: Call) => {
          calls.push({ name, args });
          const h = commands[name];
          if (!h) return { ok: null };
          try {
            return { ok: (await h(args)) ?? null };
          } catch (e) {
            return { err: e };
          }
        },
      },
      shell: {
        postMessage: async ({ op, ...args }: { op: string } & Record<string, unknown>) => {
          calls.push({ name: op, args });
          return { ok: op === "save_dialog" ? saveAnswer : null };
        },
      },
    },
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const emit = (name: string, payload: unknown) =>
  act(() => (globalThis as unknown as { __brindlewickEvent(n: string, p: unknown): void }).__brindlewickEvent(name, payload));
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));

const unordered: RanQuery = { sql: "select * from emp -- all", params: [{ id: "p1", name: "d", value: "10", paramType: "STRING", format: null }], connectionId: "a1" };
const ordered: RanQuery = { sql: "select * from emp order by id", params: [], connectionId: "a1" };

let root: ReturnType<typeof createRoot> | null = null;
let openNow = true;
let setOpenFromTest: (o: boolean) => void = () => undefined;

function Harness({ query, title }: { query: RanQuery; title: string }) {
  const [open, setOpen] = useState(true);
  openNow = open;
  setOpenFromTest = setOpen;
  return <ExportDialog open={open} onOpenChange={setOpen} query={query} title={title} />;
}

async function draw(query: RanQuery, title = "report.SQL") {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<Harness query={query} title={title} />));
}

const dialog = () => document.querySelector('[data-testid="export-dialog"]') as HTMLElement | null;
const phase = () => document.querySelector('[data-testid="export-phase"]')?.textContent ?? null;
const button = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement | undefined;
const byTestId = <T extends HTMLElement>(id: string) => document.querySelector(`[data-testid="${id}"]`) as T;

function change(el: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

beforeEach(() => {
  calls.length = 0;
  commands = {};
  saveAnswer = "/home/kim/out.csv";
  installShell();
});

afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
});

describe("the Export dialog", () => {
  it("exports with progress, blocks closing while it runs, cancels and reveals the file", async () => {
    const answer = deferred<unknown>();
    commands.export_query = () => answer.promise;
    await draw(unordered);
    expect(dialog()!.textContent).toContain("Export results");
    expect(phase()).toBeNull();
    expect(byTestId<HTMLInputElement>("export-order-by").checked).toBe(true);
    await act(async () => change(byTestId("export-row-limit"), "12a3"));
    expect(byTestId<HTMLInputElement>("export-row-limit").value).toBe("123");

    await act(async () => button("Export…")!.click());
    await settle();
    const save = calls.find((c) => c.name === "save_dialog")!;
    expect(save.args.options).toMatchObject({ defaultPath: "report.csv", filters: [{ name: "CSV", extensions: ["csv"] }] });
    const sent = calls.find((c) => c.name === "export_query")!.args.request as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(["sql", "params", "path", "format", "maxRows", "delimiter", "connectionId"]);
    expect(sent).toEqual({
      sql: "select * from (select * from emp -- all\n) order by 1",
      params: unordered.params,
      path: "/home/kim/out.csv",
      format: "csv",
      maxRows: 123,
      delimiter: ",",
      connectionId: "a1",
    });
    expect(phase()).toBe("Running the first page…");
    emit("export://progress", { rows: 5000, pages: 1 });
    expect(phase()).toBe("5,000 rows written (page 1)…");
    expect(byTestId<HTMLSelectElement>("export-format").disabled).toBe(true);
    expect(button("Export…")!.disabled).toBe(true);

    // Escape asks to close; the dialog stays while the export runs.
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(openNow).toBe(true);
    expect(dialog()).not.toBeNull();
    expect(button("Close")).toBeUndefined();

    await act(async () => button("Cancel export")!.click());
    expect(calls.some((c) => c.name === "cancel_export")).toBe(true);
    await act(async () => answer.resolve({ rows: 5000, pages: 1, path: "/home/kim/out.csv", cancelled: true, capped: false }));
    await settle();
    expect(phase()).toBe("5,000 rows in 1 page — cancelled, partial file kept/home/kim/out.csv");
    // Events after the call ended are not shown.
    emit("export://progress", { rows: 9000, pages: 2 });
    expect(phase()).toContain("cancelled");

    await act(async () => button("Open folder")!.click());
    expect(calls.find((c) => c.name === "reveal_in_folder")!.args).toEqual({ path: "/home/kim/out.csv" });
    expect(button("Export again")!.disabled).toBe(false);

    // Reopened: no phase line, the fields keep their values.
    await act(async () => button("Close")!.click());
    expect(openNow).toBe(false);
    await act(async () => setOpenFromTest(true));
    expect(phase()).toBeNull();
    expect(byTestId<HTMLInputElement>("export-row-limit").value).toBe("123");
  });

  it("sends an ordered query unchanged and no delimiter for a workbook", async () => {
    saveAnswer = "/tmp/x.xlsx";
    commands.export_query = () => ({ rows: 10, pages: 1, path: "/tmp/x.xlsx", cancelled: false, capped: true });
    await draw(ordered, ".sql");
    expect(document.querySelector('[data-testid="export-order-by"]')).toBeNull();
    await act(async () => change(byTestId("export-format"), "xlsx"));
    expect(document.querySelector('[data-testid="export-delimiter"]')).toBeNull();
    expect(dialog()!.textContent).toContain("Excel allows 1,048,575 rows.");
    await act(async () => button("Export…")!.click());
    await settle();
    expect(calls.find((c) => c.name === "save_dialog")!.args.options).toMatchObject({
      defaultPath: "query.xlsx",
      filters: [{ name: "Excel", extensions: ["xlsx"] }],
    });
    const sent = calls.find((c) => c.name === "export_query")!.args.request as Record<string, unknown>;
    expect(sent).toEqual({ sql: ordered.sql, params: [], path: "/tmp/x.xlsx", format: "xlsx", maxRows: 200000, connectionId: "a1" });
    expect(phase()).toBe("10 rows in 1 page — row limit reached, the query had more/tmp/x.xlsx");
  });

  it("sends the query as it ran when the person clears the ORDER BY box, and shows failures", async () => {
    commands.export_query = () => {
      throw "An export is already running.";
    };
    await draw(unordered);
    await act(async () => byTestId<HTMLInputElement>("export-order-by").click());
    await act(async () => change(byTestId("export-delimiter"), "\t"));
    await act(async () => button("Export…")!.click());
    await settle();
    const sent = calls.find((c) => c.name === "export_query")!.args.request as Record<string, unknown>;
    expect(sent.sql).toBe(unordered.sql);
    expect(sent.delimiter).toBe("\t");
    expect(phase()).toBe("An export is already running.");
    expect(byTestId<HTMLSelectElement>("export-format").disabled).toBe(false);
    expect(button("Export…")!.disabled).toBe(false);
  });

  it("does nothing when the save dialog is cancelled or the row limit is invalid", async () => {
    saveAnswer = null;
    await draw(unordered);
    await act(async () => button("Export…")!.click());
    await settle();
    expect(calls.some((c) => c.name === "export_query")).toBe(false);
    expect(phase()).toBeNull();

    await act(async () => change(byTestId("export-row-limit"), "0"));
    expect(button("Export…")!.disabled).toBe(true);
    expect(byTestId("export-row-limit").getAttribute("aria-invalid")).toBe("true");
    await act(async () => change(byTestId("export-row-limit"), ""));
    expect(button("Export…")!.disabled).toBe(true);
  });
});
