// The monospaced font stack of the SQL editor and the terminal.
export const MONO = "'JetBrains Mono Variable', ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";
