// The connection records as the connection commands answer and take them.

export interface Connection {
  id: string;
  nickname: string;
  baseUrl: string;
  username: string;
  password: string;
  authType: string;
  ssoToken: string | null;
  ssoFetchedAt: number | null;
  mcpData: boolean;
  mcpBip: boolean;
  mcpOic: boolean;
  mcpAtp: boolean;
  atpSchema?: string;
  allowInvalidCerts?: boolean;
  kind?: string;
}

export interface ConnectionInput {
  nickname: string;
  baseUrl: string;
  username: string;
  password: string;
  authType: "basic" | "sso";
  mcpData: boolean;
  mcpBip: boolean;
  mcpOic: boolean;
  mcpAtp: boolean;
  atpSchema: string;
  allowInvalidCerts: boolean;
  kind: "fusion" | "oic" | "atp";
}

export interface ConnectionsView {
  activeId: string | null;
  connections: Connection[];
}

/** A finished sign-in: the user the identity provider named. */
export interface SsoLoginResult {
  username: string;
}

export interface ObjectStatus {
  existed: boolean;
  created: boolean;
}

export interface EnsurePelloriaResult {
  folder: string;
  dm: ObjectStatus;
  report: ObjectStatus;
}

export type StatusKind = "unknown" | "checking" | "connected" | "needs-login" | "needs-credentials" | "error";

export type FailureClass =
  | "local"
  | "needs-login"
  | "soap-denied"
  | "credentials"
  | "objects-missing"
  | "no-permission"
  | "objects-broken"
  | "unreachable"
  | "connection"
  | "query";

export type ErrorReason = Exclude<FailureClass, "local" | "needs-login" | "query">;

export type ConnectionStatus =
  | { kind: Exclude<StatusKind, "error"> }
  | { kind: "error"; reason: ErrorReason; message: string };
