/** The status bar's MCP indicator: connected while the server runs, else (also before any status) an error. */
export function McpIndicator({ running }: { running: boolean | null }) {
  const label = running ? "MCP running" : "MCP not running";
  return (
    <span className="flex items-center gap-1.5" data-testid="mcp-indicator">
      <svg viewBox="0 0 16 16" width={14} height={14} role="img" aria-label={label} className={`status-glyph ${running ? "text-emerald-500" : "text-destructive"}`}>
        {running ? (
          <>
            <circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" strokeWidth="1.4" />
            <circle cx="8" cy="8" r="3" fill="currentColor" />
          </>
        ) : (
          <path d="M2 10 L5 5 L8 11 L11 5 L14 10" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round" />
        )}
      </svg>
      MCP
    </span>
  );
}
