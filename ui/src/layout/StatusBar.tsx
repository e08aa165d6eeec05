import { StatusGlyph } from "../connections/icons";

/** The status bar's MCP indicator: connected while the server runs, else (also before any status) an error. */
export function McpIndicator({ running }: { running: boolean | null }) {
  return (
    <span className="flex items-center gap-1.5" data-testid="mcp-indicator">
      <StatusGlyph kind={running ? "connected" : "error"} label={running ? "MCP running" : "MCP not running"} />
      MCP
    </span>
  );
}
