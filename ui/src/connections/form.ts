// The connection form that the wizard and the edit dialog send.
import { kindSpec } from "./kinds";
import type { Connection, ConnectionInput } from "./types";

export const EMPTY_FORM: ConnectionInput = {
  nickname: "", baseUrl: "", username: "", password: "", authType: "basic",
  mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: false, atpSchema: "", allowInvalidCerts: false, kind: "fusion",
};

export function formOf(c: Connection): ConnectionInput {
  return {
    nickname: c.nickname, baseUrl: c.baseUrl, username: c.username, password: c.password,
    authType: c.authType === "sso" ? "sso" : "basic",
    mcpData: c.mcpData, mcpBip: c.mcpBip, mcpOic: c.mcpOic, mcpAtp: c.mcpAtp,
    atpSchema: c.atpSchema ?? "", allowInvalidCerts: c.allowInvalidCerts ?? false,
    kind: kindSpec(c.kind).key,
  };
}

const blank = (s: string) => s.trim() === "";

export function formComplete(f: ConnectionInput): boolean {
  return validationError(f) === null;
}

/** The edit dialog's validation text, or null when the form may be saved. */
export function validationError(f: ConnectionInput): string | null {
  const k = kindSpec(f.kind);
  if (blank(f.nickname) || blank(f.baseUrl)) return `Nickname and ${k.urlLabel} are required.`;
  if (k.needsSchema && blank(f.atpSchema)) return "Schema is required — it is part of the ORDS endpoint path.";
  if (f.authType === "basic" && (blank(f.username) || blank(f.password)))
    return "Username and Password are required for Username/Password auth.";
  return null;
}

/** The form after choosing a kind: sign-in method and roles kept only where the kind offers them. */
export function withKind(f: ConnectionInput, kind: ConnectionInput["kind"]): ConnectionInput {
  const k = kindSpec(kind);
  return {
    ...f,
    kind,
    authType: k.supportsSso ? f.authType : "basic",
    mcpData: k.roles.includes("mcpData") && f.mcpData,
    mcpBip: k.roles.includes("mcpBip") && f.mcpBip,
    mcpOic: k.roles.includes("mcpOic") && f.mcpOic,
    mcpAtp: k.roles.includes("mcpAtp") && f.mcpAtp,
  };
}
