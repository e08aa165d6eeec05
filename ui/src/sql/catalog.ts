// The table catalog records as the catalog commands answer them, and the page's wrappers of those commands.
import { invoke } from "../lib/commands";

export interface TableMeta {
  name: string;
  application: string;
  description: string;
}

export interface ColumnInfo {
  name: string;
  dataType: string;
  description: string;
  sequence: number;
}

export interface MetadataSource {
  connectionId: string;
  nickname: string;
  host: string;
  username: string;
  loadedAt: number;
}

export interface MetadataStatus {
  source: MetadataSource | null;
  tableCount: number;
  key: string | null;
}

export interface CatalogPresence {
  connectionId: string;
  key: string | null;
  loaded: boolean;
}

export const metadataStatus = (connectionId: string) => invoke("metadata_status", { connectionId });
export const metadataOverview = () => invoke("metadata_overview", {});
export const loadMetadata = (connectionId: string) => invoke("load_metadata", { connectionId });
export const metadataTables = (connectionId: string, prefix: string, limit: number) =>
  invoke("metadata_tables", { connectionId, prefix, limit });
export const metadataColumns = (connectionId: string, table: string) =>
  invoke("metadata_columns", { connectionId, table });
