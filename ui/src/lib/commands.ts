// Every back-end command the page calls, with its argument object and its answer, in one list; and the typed call
// that every command of the page goes through. A command without a value answers null.
import { invoke as sendCommand } from "../bridge";
import type { Connection, ConnectionInput, ConnectionsView, EnsurePelloriaResult, SsoLoginResult, StatusKind } from "../connections/types";
import type { ImportReport, PlannedItem } from "../connections/impex";
import type { ClipboardFiles, FsEntry, PasteOutcome, SearchResults } from "../explorer/model";
import type { HistoryEntry, RunRecord } from "../history/history";
import type { ShellLayout } from "../layout/shellLayout";
import type { Theme } from "../layout/theme";
import type { McpStatus } from "../mcp/model";
import type { ExportRequest, ExportResult } from "../query/exportModel";
import type { QueryResult } from "../query/types";
import type { CatalogPresence, ColumnInfo, MetadataStatus, TableMeta } from "../sql/catalog";
import type { FormatterSettings } from "../sql/format";
import type { EditorSettings } from "../sql/settings";
import type { Decoded } from "../tabs/fileOps";
import type { QueryParam } from "../tabs/params";
import type { RestoredSession, Session } from "../tabs/tabModel";

/** The stored settings as load_settings answers them (a folder that is gone reads as null). */
export interface Settings {
  lastFolder: string | null;
  formatter: FormatterSettings;
  editor: EditorSettings;
  mcp: { enabled: boolean; port: number; token: string | null };
  theme: Theme;
}

type NoArgs = Record<string, never>;
/** The connection a command works on; absent or null means the active one. */
type OnConnection = { connectionId?: string | null };

/** Each command by name: the argument object it reads and the answer it gives. */
export interface Commands {
  // connections
  list_connections: { args: NoArgs; answer: ConnectionsView };
  create_connection: { args: { input: ConnectionInput }; answer: Connection };
  update_connection: { args: { id: string; input: ConnectionInput }; answer: Connection };
  delete_connection: { args: { id: string }; answer: null };
  set_active_connection: { args: { id: string }; answer: null };
  export_connections: { args: { ids: string[]; path: string }; answer: number };
  preview_connection_import: { args: { path: string }; answer: PlannedItem[] };
  import_connections: { args: { path: string }; answer: ImportReport };
  check_atp_connection: { args: OnConnection; answer: null };
  check_oic_connection: { args: OnConnection; answer: null };
  sso_login: { args: { connectionId: string }; answer: SsoLoginResult };
  sso_refresh: { args: { connectionId: string }; answer: SsoLoginResult };
  // MCP server
  mcp_status: { args: NoArgs; answer: McpStatus };
  mcp_set_enabled: { args: { enabled: boolean }; answer: McpStatus };
  mcp_set_port: { args: { port: number }; answer: McpStatus };
  mcp_regenerate_token: { args: NoArgs; answer: McpStatus };
  report_connection_status: { args: { connectionId: string; status: StatusKind }; answer: null };
  // settings, layout and the editor session
  load_settings: { args: NoArgs; answer: Settings };
  set_theme: { args: { theme: Theme }; answer: null };
  set_editor_settings: { args: { editor: EditorSettings }; answer: null };
  set_formatter_settings: { args: { formatter: FormatterSettings }; answer: null };
  set_last_folder: { args: { path: string | null }; answer: null };
  load_shell_layout: { args: NoArgs; answer: ShellLayout };
  set_shell_layout: { args: { layout: ShellLayout }; answer: null };
  load_session: { args: NoArgs; answer: RestoredSession };
  save_session: { args: { session: Session }; answer: null };
  /** The text may go as pieces that put together make it. */
  save_tab_buffer: { args: { id: string; text: string | readonly string[]; essential: boolean }; answer: null };
  delete_tab_buffer: { args: { id: string }; answer: null };
  // query history: each change answers the whole list
  history_list: { args: NoArgs; answer: HistoryEntry[] };
  history_record: { args: { record: RunRecord }; answer: HistoryEntry[] };
  history_delete: { args: { id: string }; answer: HistoryEntry[] };
  history_set_pinned: { args: { id: string; pinned: boolean }; answer: HistoryEntry[] };
  history_clear: { args: NoArgs; answer: HistoryEntry[] };
  // queries, export and the report objects
  execute_sql: {
    args: { sql: string; params: QueryParam[]; offset?: number; pageSize?: number } & OnConnection;
    answer: QueryResult;
  };
  export_query: { args: { request: ExportRequest }; answer: ExportResult };
  cancel_export: { args: NoArgs; answer: null };
  reveal_in_folder: { args: { path: string }; answer: null };
  ensure_pelloria_objects: { args: OnConnection; answer: EnsurePelloriaResult };
  // the table catalog
  load_metadata: { args: OnConnection; answer: MetadataStatus };
  metadata_status: { args: OnConnection; answer: MetadataStatus };
  metadata_tables: { args: { prefix: string; limit?: number } & OnConnection; answer: TableMeta[] };
  metadata_columns: { args: { table: string } & OnConnection; answer: ColumnInfo[] };
  metadata_overview: { args: NoArgs; answer: CatalogPresence[] };
  // files (write_text_file fails with its tagged WriteError, every other command with a message)
  list_dir: { args: { path: string }; answer: FsEntry[] };
  read_text_file: { args: { path: string }; answer: Decoded };
  // `expected`: the stamp the file must still have, or it is not written; the answer is the file's new stamp
  /** The contents may go as pieces that put together make them. */
  write_text_file: { args: { path: string; contents: string | readonly string[]; encoding: string; expected?: string }; answer: string };
  create_file: { args: { path: string }; answer: null };
  create_dir: { args: { path: string }; answer: null };
  rename_path: { args: { from: string; to: string }; answer: null };
  delete_path: { args: { path: string; isDir: boolean }; answer: null };
  search_paths: { args: { root: string; query: string; limit: number }; answer: SearchResults };
  invalidate_search_index: { args: NoArgs; answer: null };
  watch_folder: { args: { path: string }; answer: null };
  unwatch_folder: { args: NoArgs; answer: null };
  clipboard_copy_files: { args: { paths: string[]; cut: boolean }; answer: null };
  clipboard_files: { args: NoArgs; answer: ClipboardFiles };
  paste_files: { args: { destDir: string }; answer: PasteOutcome };
  // the terminal
  terminal_spawn: { args: { cols: number; rows: number }; answer: null };
  terminal_write: { args: { data: string }; answer: null };
  terminal_resize: { args: { cols: number; rows: number }; answer: null };
}

export type CommandName = keyof Commands;
export type Args<N extends CommandName> = Commands[N]["args"];
export type Answer<N extends CommandName> = Commands[N]["answer"];

/** A command's argument object may be left out when none of its keys is required. */
type ArgList<N extends CommandName> = Record<never, never> extends Args<N> ? [args?: Args<N>] : [args: Args<N>];

/** The typed call of a command. */
export type Invoke = <N extends CommandName>(name: N, ...args: ArgList<N>) => Promise<Answer<N>>;

/** The untyped way a command reaches the back end: the shell, or a test's fake back end. */
export type Send = (name: string, args: Record<string, unknown>) => Promise<unknown>;

/** The typed call over a way of sending. */
export function commandsOver(send: Send): Invoke {
  return (name, ...args) => send(name, (args[0] ?? {}) as Record<string, unknown>) as Promise<Answer<typeof name>>;
}

/** Sends a command to the back end through the shell. */
export const send: Send = (name, args) => sendCommand(name, args);

/** Calls a command of the back end. */
export const invoke: Invoke = commandsOver(send);
