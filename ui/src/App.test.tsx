// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SAMPLE_QUERY } from "./tabs/tabModel";

// The code editor and the terminal need a real browser; the frame around them does not.
vi.mock("./sql/language", () => ({ registerSqlLanguage: () => undefined }));
vi.mock("./sql/SqlEditor", () => ({ SqlEditor: () => null }));
vi.mock("./terminal/TerminalView", () => ({ TerminalView: () => null }));
vi.mock("./sql/formatProviders", () => ({ registerFormatting: () => undefined }));

class Noop {
  observe() {}
  unobserve() {}
  disconnect() {}
}

/** The shell operations the page asked for (dialogs, the window), in order. */
const shellOps: string[] = [];

function installShell(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = Noop;
  (globalThis as unknown as { IntersectionObserver: unknown }).IntersectionObserver = Noop;
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  (globalThis as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      command: {
        postMessage: async ({ name, args }: { name: string; args: Record<string, unknown> }) => {
          const h = commands[name];
          if (!h) return { err: `unknown command ${name}` };
          try {
            return { ok: (await h(args)) ?? null };
          } catch (e) {
            return { err: e };
          }
        },
      },
      shell: {
        postMessage: async ({ op }: { op: string }) => {
          shellOps.push(op);
          return { ok: null };
        },
      },
    },
  };
}

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 20))));

let mounted: { unmount(): void } | null = null;

afterEach(() => {
  if (mounted) act(() => mounted!.unmount());
  mounted = null;
  document.body.innerHTML = "";
});

const adb = {
  id: "a1", nickname: "Fake ADB", baseUrl: "https://adb", username: "u", password: "p", authType: "basic",
  ssoToken: null, ssoFetchedAt: null, mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: false, atpSchema: "hr",
  allowInvalidCerts: false, kind: "atp",
};

/** The page drawn against a shell whose commands answer for one connected Autonomous Database connection. */
async function drawPage(more: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  installShell({
    list_connections: () => ({ activeId: "a1", connections: [adb] }),
    check_atp_connection: () => null,
    report_connection_status: () => null,
    metadata_status: () => ({ source: null, tableCount: 0, key: "atp:adb/HR" }),
    metadata_overview: () => [],
    load_settings: () => ({ theme: "dark", lastFolder: null, editor: { autoAlias: true } }),
    load_shell_layout: () => ({ panelWidth: 256, openSection: "explorer", connectionsWidth: 256, connectionsCollapsed: false, collapsedKinds: [] }),
    set_shell_layout: () => null,
    save_tab_buffer: () => null,
    delete_tab_buffer: () => null,
    save_session: () => null,
    history_record: () => [],
    ...more,
  });
  const { default: App } = await import("./App");
  const { connectionsModel } = await import("./connections/useConnections");
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  mounted = root;
  await act(async () => root.render(<App restored={null} />));
  await settle();
  await act(async () => void (await connectionsModel.probe("a1")));
  await settle();
  const click = (selector: string) => act(async () => (host.querySelector(selector) as HTMLElement).click());
  return { host, click };
}

describe("the application view", () => {
  it("holds the first close request until the session is saved; a later one closes at once", async () => {
    let release: (() => void) | null = null;
    let holdSave = false;
    const saved: string[] = [];
    // An autosave that comes due while the page is drawn (a slow run) cannot write the buffer, which is then still
    // the close's to write.
    let drawn = false;
    await drawPage({
      save_tab_buffer: () => {
        if (!drawn) throw "not yet";
        saved.push("buffer");
      },
      save_session: () => {
        saved.push("session");
        return holdSave ? new Promise<null>((r) => (release = () => r(null))) : null;
      },
    });
    drawn = true;
    expect(shellOps).toContain("hold_close");
    shellOps.length = 0;
    // An autosave that came due while the page was drawn (a slow run) is not the close's own save.
    saved.length = 0;
    holdSave = true;
    const closeRequest = () =>
      act(async () => (globalThis as unknown as { __brindlewickEvent(n: string, p: unknown): void }).__brindlewickEvent("window://close-requested", null));
    await closeRequest();
    await settle();
    expect(saved).toEqual(["buffer", "session"]);
    expect(shellOps).toEqual([]);
    await closeRequest();
    await settle();
    expect(shellOps).toEqual(["window_destroy"]);
    await act(async () => release!());
    await settle();
    expect(shellOps).toEqual(["window_destroy", "window_destroy"]);
  });

  it("offers the active connection's catalog also while no tab is open", async () => {
    const { host } = await drawPage();
    // No MCP status has arrived: the status bar says the server is not running.
    const mcp = host.querySelector("[data-testid=mcp-indicator] .status-glyph") as SVGElement;
    expect([mcp.getAttribute("aria-label"), mcp.dataset.status]).toEqual(["MCP not running", "error"]);
    const banner = () => host.querySelector("[data-testid=metadata-banner]")?.textContent ?? null;
    expect(banner()).toContain("Load it from Fake ADB? One query over the hr schema.");

    await act(async () => (host.querySelector("[data-testid=tab] button[aria-label=Close]") as HTMLButtonElement).click());
    await settle();
    expect(host.querySelector("[data-testid=empty-state]")).not.toBeNull();
    expect(banner()).toContain("Load it from Fake ADB?");
  });

  it("stops a tab's spinner when its query ends while another tab is shown", async () => {
    let answer: (r: unknown) => void = () => undefined;
    const { host, click } = await drawPage({
      execute_sql: () => new Promise((r) => (answer = r)),
    });
    const spinners = () =>
      [...host.querySelectorAll("[data-testid=tab]")].map((t) => t.querySelector("[aria-label=Running]") !== null);
    await click("[data-testid=run-button]");
    expect(spinners()).toEqual([true]);
    await click("button[aria-label='New query']");
    expect(spinners()).toEqual([true, false]);
    await act(async () => answer({ columns: ["N"], columnMeta: [], rows: [{ N: "1" }], rowCount: 1, maxRows: 20, durationMs: 3 }));
    await settle();
    expect(spinners()).toEqual([false, false]);
  });

  it("enables Export after a run with columns and opens the dialog on the ran query", async () => {
    const exported: Record<string, unknown>[] = [];
    const { host, click } = await drawPage({
      execute_sql: () => ({ columns: ["N"], columnMeta: [], rows: [{ N: "1" }], rowCount: 1, maxRows: 20, durationMs: 3 }),
      export_query: (a) => {
        exported.push(a.request as Record<string, unknown>);
        return { rows: 1, pages: 1, path: "/tmp/out.csv", cancelled: false, capped: false };
      },
    });
    const exportButton = () => host.querySelector("[data-testid=query-export-button]") as HTMLButtonElement;
    expect(exportButton().disabled).toBe(true);
    await click("[data-testid=run-button]");
    await settle();
    expect(exportButton().disabled).toBe(false);
    await click("[data-testid=query-export-button]");
    const dialog = document.querySelector("[data-testid=export-dialog]") as HTMLElement;
    expect(dialog.textContent).toContain("Export results");
    expect(shellOps).not.toContain("save_dialog");
  });

  it("sends the statement with its parameters, records every run, and sorts its failures", async () => {
    const executed: Record<string, unknown>[] = [];
    const records: Record<string, unknown>[] = [];
    let failure = "ORA-00942: table or view does not exist";
    const { host, click } = await drawPage({
      execute_sql: (a) => {
        executed.push(a);
        throw failure;
      },
      history_record: (a) => {
        records.push(a.record as Record<string, unknown>);
        return [];
      },
    });
    const results = () => host.querySelector("[data-testid=results-error]") as HTMLElement;
    const rowStatus = () => (host.querySelector("[data-testid=connection-row]") as HTMLElement).dataset.status;

    await click("[data-testid=run-button]");
    await settle();
    const empty = (name: string) => ({ name, value: "", paramType: "STRING", format: null });
    const params = ["date_from", "date_to", "vendor_name", "min_amount"].map(empty);
    expect(executed).toHaveLength(1);
    expect(Object.keys(executed[0])).toEqual(["sql", "params", "connectionId"]);
    expect(executed[0]).toMatchObject({ sql: SAMPLE_QUERY, params, connectionId: "a1" });
    expect(records).toEqual([
      {
        sql: SAMPLE_QUERY, params, connectionId: "a1", connectionName: "Fake ADB", connectionKind: "atp",
        durationMs: expect.any(Number), rowCount: null, error: failure,
      },
    ]);
    expect(Object.keys(records[0])).toEqual([
      "sql", "params", "connectionId", "connectionName", "connectionKind", "durationMs", "rowCount", "error",
    ]);
    // The database refused the statement: a query error, and the connection still answers.
    expect(results().dataset.class).toBe("query");
    expect(results().textContent).toBe(`Query error${failure}`);
    expect(rowStatus()).toBe("connected");

    failure = "Request failed: Couldn't connect to server";
    await click("[data-testid=run-button]");
    await settle();
    expect(results().dataset.class).toBe("unreachable");
    expect(results().textContent).toBe(
      `Can't reach the serverCheck the Base URL and your network connection.${failure}The query was not run.`,
    );
    expect(rowStatus()).toBe("error");
    expect(records.map((r) => r.error)).toEqual(["ORA-00942: table or view does not exist", failure]);
    expect((host.querySelector("[data-testid=run-button]") as HTMLButtonElement).disabled).toBe(true);
  });

  it("the edit dialog disables everything but its sections and close button while a test runs", async () => {
    let answer: (() => void) | null = null;
    let hold = false;
    const { click } = await drawPage({
      check_atp_connection: () => (hold ? new Promise<null>((r) => (answer = () => r(null))) : null),
      update_connection: () => adb,
      set_active_connection: () => null,
    });
    const button = (text: string) =>
      [...document.querySelectorAll("[data-testid=edit-connection-dialog] button")].find((b) => b.textContent === text) as HTMLButtonElement;
    hold = true;
    await click("button[aria-label='Edit Fake ADB']");
    await act(async () => button("Test connection").click());
    await settle();
    await act(async () => button("Instance").click());
    const roleSwitch = () => document.querySelector("[data-testid=edit-connection-dialog] [role=switch]") as HTMLButtonElement;
    const enabled = () =>
      [...document.querySelectorAll<HTMLButtonElement>("[data-testid=edit-connection-dialog] button")]
        .filter((b) => !b.disabled)
        .map((b) => b.textContent || b.getAttribute("aria-label"));
    expect(roleSwitch().disabled).toBe(true);
    // Beside the sections and the close button only the information tooltips answer.
    expect(enabled()).toEqual([
      "About Autonomous Database", "General", "Authentication", "Instance", "Close", "Table metadata",
      "Lets agents run read-only SQL, search tables and describe them on this schema.",
    ]);
    await act(async () => answer!());
    await settle();
    expect(roleSwitch().disabled).toBe(false);
  });
});
