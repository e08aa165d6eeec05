// The shell layout record: side panel section and width, connections panel width and fold, folded connection kinds.
import { invoke } from "../lib/commands";

export const SECTIONS = [
  { id: "explorer", label: "Explorer" },
  { id: "params", label: "Params" },
  { id: "mcp", label: "MCP" },
] as const;

export type SectionId = (typeof SECTIONS)[number]["id"];

export interface ShellLayout {
  panelWidth: number;
  openSection: SectionId | null;
  connectionsWidth: number;
  connectionsCollapsed: boolean;
  collapsedKinds: string[];
}

export const DEFAULT_SHELL_LAYOUT: ShellLayout = {
  panelWidth: 256,
  openSection: "explorer",
  connectionsWidth: 256,
  connectionsCollapsed: false,
  collapsedKinds: [],
};

const isSection = (v: unknown): v is SectionId => SECTIONS.some((s) => s.id === v);

/** The layout as the page uses it: a section that is none of the three counts as closed. */
export function normalizeLayout(stored: Partial<ShellLayout> & Record<string, unknown>): ShellLayout {
  return {
    ...DEFAULT_SHELL_LAYOUT,
    ...stored,
    openSection: isSection(stored.openSection) ? stored.openSection : null,
    collapsedKinds: [...new Set(Array.isArray(stored.collapsedKinds) ? stored.collapsedKinds : [])],
  };
}

export function selectSection(layout: ShellLayout, id: SectionId): ShellLayout {
  return { ...layout, openSection: layout.openSection === id ? null : id };
}

export function setGroupCollapsed(layout: ShellLayout, kind: string, collapsed: boolean): ShellLayout {
  const has = layout.collapsedKinds.includes(kind);
  if (collapsed === has) return layout;
  return {
    ...layout,
    collapsedKinds: collapsed ? [...layout.collapsedKinds, kind] : layout.collapsedKinds.filter((k) => k !== kind),
  };
}

export const loadShellLayout = () => invoke("load_shell_layout", {});
export const storeShellLayout = (layout: ShellLayout) => invoke("set_shell_layout", { layout });
