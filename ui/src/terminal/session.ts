// The page side of the terminal: events in, keystrokes and sizes out, and a new shell after the old one has ended.
import { listen, type Unlisten } from "../bridge";
import { commandsOver, send, type Invoke, type Send } from "../lib/commands";
import { failureText } from "../lib/failure";

/** The part of the terminal emulator the session drives. */
export interface Emulator {
  readonly cols: number;
  readonly rows: number;
  write(data: string | Uint8Array): void;
  onData(handler: (data: string) => void): { dispose(): void };
}

export interface TerminalBridge {
  invoke: Send;
  listen: <T>(event: string, handler: (payload: T) => void) => Unlisten;
}

export const OUTPUT_EVENT = "terminal://output";
export const EXIT_EVENT = "terminal://exit";
export const EXITED_LINE = "\r\n\x1b[90m[process exited]\x1b[0m\r\n";
/** Under the exit line: what the next key does. */
export const EXITED_HINT = "\x1b[90mPress any key to start a new shell.\x1b[0m\r\n";

export function startFailureLine(e: unknown): string {
  return `\x1b[31mFailed to start terminal: ${failureText(e)}\x1b[0m\r\n`;
}

/** Standard base64 (padded) to bytes; null when the text is not base64. */
export function decodeBase64(text: string): Uint8Array | null {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

type Keys = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

/** Ctrl+V or Cmd+V pastes the clipboard's text as input instead of reaching the shell as a control character. */
export function isPasteKey(e: Keys): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === "v" || e.key === "V");
}

export type TerminalStatus = "starting" | "running" | "exited" | "failed";

export class TerminalSession {
  status: TerminalStatus = "starting";
  private gone = false;
  private subscriptions: Unlisten[] = [];
  private input: { dispose(): void } | null = null;
  private readonly call: Invoke;

  constructor(
    private readonly term: Emulator,
    private readonly bridge: TerminalBridge = { invoke: send, listen },
  ) {
    this.call = commandsOver((name, args) => this.bridge.invoke(name, args));
  }

  start(): void {
    try {
      this.subscriptions.push(
        this.bridge.listen<string>(OUTPUT_EVENT, (payload) => {
          if (this.gone || typeof payload !== "string") return;
          const bytes = decodeBase64(payload);
          // Bytes, not text: the emulator joins a character split across two chunks.
          if (bytes) this.term.write(bytes);
        }),
      );
      this.subscriptions.push(
        this.bridge.listen<null>(EXIT_EVENT, () => {
          if (this.gone) return;
          this.status = "exited";
          this.term.write(EXITED_LINE);
          this.term.write(EXITED_HINT);
        }),
      );
    } catch (e) {
      this.fail(e);
      return;
    }
    this.input = this.term.onData((data) => this.onInput(data));
    this.spawn();
  }

  /** After each fit; a size of zero (a hidden tab) is never sent. */
  resize(size: { cols: number; rows: number } | undefined): void {
    if (this.gone || !size || !(size.cols > 0) || !(size.rows > 0)) return;
    this.call("terminal_resize", { cols: size.cols, rows: size.rows }).catch(() => {});
  }

  dispose(): void {
    this.gone = true;
    this.input?.dispose();
    this.input = null;
    for (const unlisten of this.subscriptions) unlisten();
    this.subscriptions = [];
  }

  private onInput(data: string): void {
    if (this.gone) return;
    // The first key after the shell has ended starts a new one; the key itself belongs to no shell.
    if (this.status === "exited") {
      this.spawn();
      return;
    }
    this.call("terminal_write", { data }).catch(() => {});
  }

  private spawn(): void {
    this.status = "starting";
    this.call("terminal_spawn", { cols: this.term.cols, rows: this.term.rows }).then(
      () => {
        if (!this.gone && this.status === "starting") this.status = "running";
      },
      (e) => this.fail(e),
    );
  }

  private fail(e: unknown): void {
    if (this.gone) return;
    this.status = "failed";
    this.term.write(startFailureLine(e));
  }
}
