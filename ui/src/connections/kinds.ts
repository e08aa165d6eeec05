// The connection kinds: their texts and what each kind can do.

export type KindKey = "fusion" | "oic" | "atp";
export type RoleField = "mcpData" | "mcpBip" | "mcpOic" | "mcpAtp";

export interface KindSpec {
  key: KindKey;
  tab: string;
  label: string;
  urlLabel: string;
  urlPlaceholder: string;
  supportsSso: boolean;
  opaqueSession: boolean;
  runsSql: boolean;
  hasCatalogObjects: boolean;
  hasMetadata: boolean;
  needsSchema: boolean;
  offersInsecureTls: boolean;
  roles: RoleField[];
  description: string;
  mcpNote: string | null;
  about: string[];
}

export const KINDS: readonly KindSpec[] = [
  {
    key: "fusion",
    tab: "Fusion",
    label: "Fusion",
    urlLabel: "Base URL",
    urlPlaceholder: "https://abcd-test.fa.us2.oraclecloud.com",
    supportsSso: true,
    opaqueSession: false,
    runsSql: true,
    hasCatalogObjects: true,
    hasMetadata: true,
    needsSchema: false,
    offersInsecureTls: false,
    roles: ["mcpData", "mcpBip"],
    description:
      "Oracle Fusion instance, queried through Brindlewick's Pelloria BI Publisher objects in your personal catalog folder.",
    mcpNote: null,
    about: [
      "Reaches an Oracle Fusion Cloud instance. Sign in with a username and password (Basic), or with Single Sign-On: a browser sign-in whose token expires and is renewed by signing in again.",
      "Fusion has no SQL endpoint, so queries run through two technical objects in your own BI Publisher catalog folder: PelloriaReport.xdo and PelloriaDM.xdm, under /~you/Pelloria/.",
      "Nothing is installed on its own. The objects are created only when you press Create objects, and existing objects are never overwritten or deleted.",
    ],
  },
  {
    key: "oic",
    tab: "OIC",
    label: "Integration Cloud",
    urlLabel: "Instance URL",
    urlPlaceholder: "https://myinstance-abcd-ia.integration.us-phoenix-1.ocp.oraclecloud.com",
    supportsSso: true,
    opaqueSession: true,
    runsSql: false,
    hasCatalogObjects: false,
    hasMetadata: false,
    needsSchema: false,
    offersInsecureTls: false,
    roles: ["mcpOic"],
    description: "Oracle Integration Cloud, over its own REST API. No SQL and no catalog objects.",
    mcpNote: "This connection exists to give agents integrations, lookups and instance monitoring.",
    about: [
      "Reaches Oracle Integration Cloud through its REST API. There is no SQL and there are no technical objects to install.",
      "Used only for MCP: it gives agents your integrations, lookups and instance monitoring. It is not something you run queries against from the editor.",
      "Sign in with a username and password, or with Single Sign-On.",
    ],
  },
  {
    key: "atp",
    tab: "Autonomous DB",
    label: "Autonomous Database",
    urlLabel: "ORDS Base URL",
    urlPlaceholder: "https://abcdefg-mydb.adb.eu-frankfurt-1.oraclecloudapps.com",
    supportsSso: false,
    opaqueSession: false,
    runsSql: true,
    hasCatalogObjects: false,
    hasMetadata: true,
    needsSchema: true,
    offersInsecureTls: true,
    roles: ["mcpAtp"],
    description:
      "Oracle Autonomous Database over ORDS — a real SQL endpoint, no wallet and no Oracle client needed. Scoped to a single ORDS schema.",
    mcpNote: null,
    about: [
      "Reaches an Autonomous Database only over ORDS, its REST SQL endpoint. No wallet and no Oracle client are needed, and a direct database connection (TNS or JDBC) is not possible.",
      "Each entry covers one ORDS schema and signs in with that schema's username and password.",
      "Nothing is installed on the database.",
    ],
  },
];

/** The kind a connection is treated as: a missing or unknown word is Fusion, the table's first row. */
export function kindKey(kind: string | null | undefined): KindKey {
  return KINDS.some((k) => k.key === kind) ? (kind as KindKey) : "fusion";
}

export const kindSpec = (kind: string | null | undefined): KindSpec => KINDS.find((k) => k.key === kindKey(kind))!;

/** The description as a dialog's accessible description: with the MCP note after one blank. */
export const accessibleDescription = (k: KindSpec) => (k.mcpNote ? `${k.description} ${k.mcpNote}` : k.description);

export interface RoleSpec {
  field: RoleField;
  kind: KindKey;
  label: string;
  hint: string;
}

export const ROLES: readonly RoleSpec[] = [
  { field: "mcpData", kind: "fusion", label: "Use as data MCP", hint: "Lets agents run read-only SQL through this connection." },
  {
    field: "mcpBip",
    kind: "fusion",
    label: "Use as BI Publisher MCP",
    hint: "Lets agents list, download, run, upload and delete catalog objects.",
  },
  {
    field: "mcpOic",
    kind: "oic",
    label: "Use as Integration Cloud MCP",
    hint: "Lets agents browse integrations, lookups and runs, and submit scheduled integrations.",
  },
  {
    field: "mcpAtp",
    kind: "atp",
    label: "Use as Autonomous DB MCP",
    hint: "Lets agents run read-only SQL, search tables and describe them on this schema.",
  },
];

export const rolesOf = (k: KindSpec) => ROLES.filter((r) => k.roles.includes(r.field));
