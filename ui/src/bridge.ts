// The one module of the page that talks to the desktop shell. Commands go to the back end's dispatcher; shell
// operations (dialogs, the window) go to the shell itself; events come back through a global entry point that the
// shell calls with the event's name and payload.

/** The close request of the main window, as shell events name it. */
export const CLOSE_REQUESTED_EVENT = "window://close-requested";

type Envelope = { ok: unknown } | { err: unknown };

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __brindlewickEvent?: (name: string, payload: unknown) => void;
}

function handler(name: "command" | "shell"): MessageHandler {
  const h = (globalThis as unknown as ShellWindow).webkit?.messageHandlers?.[name];
  if (!h) throw new Error("The desktop shell is not available");
  return h;
}

async function post(name: "command" | "shell", message: unknown): Promise<unknown> {
  return unwrap((await handler(name).postMessage(message)) as Envelope | null);
}

function unwrap(answer: Envelope | null): unknown {
  if (answer && typeof answer === "object" && "ok" in answer) return answer.ok;
  if (answer && typeof answer === "object" && "err" in answer) throw answer.err;
  throw new Error("The desktop shell sent an unreadable answer");
}

/**
 * Sends a back-end command with its argument object, untyped (lib/commands gives the typed call). Resolves with the
 * JSON result; rejects with the failure value exactly as the back end gave it (a message string; write_text_file's
 * tagged object).
 */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const route = WHOLE_TEXT_COMMANDS[name];
  if (route && globalThis.location?.protocol === "app:") return postText(name, args, route) as Promise<T>;
  const body = route?.body;
  if (body !== undefined && Array.isArray(args[body])) args = { ...args, [body]: (args[body] as string[]).join("") };
  return post("command", { name, args }) as Promise<T>;
}

// Commands that carry a whole file's text go as a request whose body is the text (in pieces when it is long): the
// shell reads it on a thread of its own, never on the window's. Calls on one lane (a tab's buffer, a file) are sent
// one after another.
interface TextRoute {
  /** The argument that travels as the body, if any: a string, or pieces that put together make it. */
  body?: string;
  /** The lane the call waits its turn in. */
  lane(args: Record<string, unknown>): string;
}

const WHOLE_TEXT_COMMANDS: Record<string, TextRoute | undefined> = {
  save_tab_buffer: { body: "text", lane: (a) => `tab:${String(a.id)}` },
  write_text_file: { body: "contents", lane: (a) => `file:${String(a.path)}` },
  read_text_file: { lane: (a) => `file:${String(a.path)}` },
};

const laneTails = new Map<string, Promise<unknown>>();

/**
 * A text longer than this goes in pieces of at most this many UTF-16 units, a request each: the window's thread takes
 * each request's body from the page, and a piece of this size holds it for a few milliseconds.
 */
export const PIECE_UNITS = 1 << 20;

/**
 * The text, whole or as pieces that put together make it, in pieces of at most `size` UTF-16 units (at least 2) with
 * no surrogate pair split between two, each sent and encoded on its own; one piece at least.
 */
export function textPieces(text: string | readonly string[], size = PIECE_UNITS): string[] {
  const pieces: string[] = [];
  let carry = ""; // the start of the next piece, shorter than a piece
  for (const part of typeof text === "string" ? [text] : text) {
    let at = 0;
    while (carry.length + part.length - at >= size) {
      const end = at + size - carry.length;
      let piece = carry + part.slice(at, end);
      at = end;
      carry = "";
      const unit = piece.charCodeAt(piece.length - 1);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        carry = piece.slice(-1);
        piece = piece.slice(0, -1);
      }
      pieces.push(piece);
    }
    carry += part.slice(at);
  }
  if (carry.length > 0 || pieces.length === 0) pieces.push(carry);
  return pieces;
}

let uploads = 0;

function postText(name: string, args: Record<string, unknown>, route: TextRoute): Promise<unknown> {
  const lane = route.lane(args);
  const rest: Record<string, unknown> = { ...args };
  let body: string | readonly string[] = "";
  if (route.body !== undefined) {
    const given = rest[route.body];
    body = Array.isArray(given) ? (given as string[]) : String(given ?? "");
    delete rest[route.body];
  }
  const call = { name, lane, body: route.body ?? "", args: JSON.stringify(rest) };
  const request = async (query: Record<string, string>, piece: string): Promise<unknown> => {
    const response = await fetch(`/.command?${new URLSearchParams(query).toString()}`, { method: "POST", body: piece });
    return unwrap((await response.json()) as Envelope | null);
  };
  const send = async (): Promise<unknown> => {
    const pieces = textPieces(body);
    if (pieces.length === 1) return request(call, pieces[0]);
    const upload = `${Date.now().toString(36)}.${++uploads}`;
    const last = pieces.length - 1;
    for (let part = 0; part < last; part++)
      await request({ lane, upload, part: String(part), more: "1" }, pieces[part]);
    return request({ ...call, upload, part: String(last) }, pieces[last]);
  };
  // The lane's next call is sent once this one is answered, whether or not it failed.
  const before = laneTails.get(lane) ?? Promise.resolve();
  const result = before.then(send, send);
  const tail = result.then(
    () => undefined,
    () => undefined,
  );
  laneTails.set(lane, tail);
  void tail.then(() => {
    if (laneTails.get(lane) === tail) laneTails.delete(lane);
  });
  return result;
}

function shellCall<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return post("shell", { op, ...args }) as Promise<T>;
}

// ---- events

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Set<EventHandler>>();

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[bridge] listener of ${name} failed:`, e);
    }
  }
}

function installEventEntry(): void {
  const w = globalThis as unknown as ShellWindow;
  if (w.__brindlewickEvent !== deliver) w.__brindlewickEvent = deliver;
}
installEventEntry();

/** Subscribes to a named event; answers the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  installEventEntry();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const h = handler as EventHandler;
  set.add(h);
  return () => {
    const s = listeners.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) listeners.delete(event);
  };
}

// ---- dialogs

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The file-open dialog: null when cancelled, one path, or a list of paths with `multiple`. */
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return shellCall("open_dialog", { options: dialogOptions(options) });
}

/** The file-save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return shellCall("save_dialog", { options: dialogOptions(options) });
}

/** Tells the shell the page's theme, which the window's title bar, background and the shell's dialogs follow. */
export function setWindowTheme(theme: "dark" | "light"): Promise<void> {
  return shellCall("set_window_theme", { theme });
}

function dialogOptions(o: OpenDialogOptions): Record<string, unknown> {
  return {
    title: o.title ?? null,
    directory: o.directory ?? false,
    multiple: o.multiple ?? false,
    defaultPath: o.defaultPath ?? null,
    filters: (o.filters ?? []).map((f) => ({ name: f.name, extensions: [...f.extensions] })),
  };
}

// ---- the window

/** Destroys the page's window at once, without a close request. */
export function destroyWindow(): Promise<void> {
  return shellCall("window_destroy");
}

/** Asks the page's window to close, as the title bar's close button does. */
export function closeWindow(): Promise<void> {
  return shellCall("window_close");
}

export interface CloseRequest {
  /** Keeps the window open; the handler then destroys it when its work is done. */
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export type CloseRequestHandler = (request: CloseRequest) => void | Promise<void>;

const closeHandlers = new Set<CloseRequestHandler>();
let unlistenClose: Unlisten | null = null;

async function onShellCloseRequest(): Promise<void> {
  let prevented = false;
  const request: CloseRequest = {
    preventDefault: () => {
      prevented = true;
    },
    get defaultPrevented() {
      return prevented;
    },
  };
  // Each handler sees the request before the window goes; an async handler must call preventDefault before its
  // first await.
  await Promise.all(
    [...closeHandlers].map(async (h) => {
      try {
        await h(request);
      } catch (e) {
        console.error("[bridge] close-request handler failed:", e);
      }
    }),
  );
  if (!prevented) await destroyWindow().catch(() => closeWindow());
}

/**
 * Holds the window's close requests for the page: while a handler is subscribed, the shell does not close the window
 * on the first close request but tells the page, which destroys it when ready (or at once unless a handler called
 * preventDefault). The shell never holds a second close request.
 */
export function onCloseRequested(handler: CloseRequestHandler): Promise<Unlisten> {
  closeHandlers.add(handler);
  const ready = unlistenClose
    ? Promise.resolve()
    : ((unlistenClose = listen(CLOSE_REQUESTED_EVENT, () => void onShellCloseRequest())),
      shellCall<void>("hold_close", { hold: true }));
  return ready.then(
    () => () => {
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && unlistenClose) {
        unlistenClose();
        unlistenClose = null;
        void shellCall<void>("hold_close", { hold: false }).catch(() => undefined);
      }
    },
    (e) => {
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && unlistenClose) {
        unlistenClose();
        unlistenClose = null;
      }
      throw e;
    },
  );
}
