/*
 * The page's only channel to the native core.
 *
 * Before any page script runs, the shell defines
 *   window.__VESK_TRANSPORT__ = { label, platform, accelerated, post(text), ready() }
 * and delivers every message from the core by calling window.__VESK_RECEIVE__(text).
 * Messages that arrive before the page has a receiver are buffered by the shell and
 * flushed when the page calls ready(), so the receiver is installed first.
 *
 * page -> core, JSON text through post():
 *   {"type":"invoke","id":N,"cmd":"name","args":{...}}
 *   {"type":"invoke","id":N,"cmd":"name","bytes":"<base64>","headers":{"x-name":"..."}}
 * core -> page:
 *   {"type":"answer","id":N,"ok":true,"value":<json>}
 *   {"type":"answer","id":N,"ok":true,"bytes":"<base64>"}
 *   {"type":"answer","id":N,"ok":false,"error":<json>}
 *   {"type":"event","event":"name","payload":<json>}
 *
 * Ids are unsigned 32-bit and every invoke is answered exactly once. Shell operations
 * are invokes named "plugin:{family}|{op}". The core sends a window only the events
 * addressed to it or to all windows, so listening is local to the page.
 */

export interface Transport {
  readonly label: string;
  readonly platform: string;
  /** False where the screen draws without a graphics processor; absent counts as true. */
  readonly accelerated?: boolean;
  post(text: string): void;
  ready?(): void;
}

/** The object the shell decorates: `window` in a page, a plain object in tests. */
export interface BridgeHost {
  __VESK_TRANSPORT__?: Transport;
  __VESK_RECEIVE__?: (text: string) => void;
}

export type CommandArgs = Record<string, unknown>;

export interface InvokeOptions {
  /** A raw request body sent instead of JSON arguments. */
  body?: Uint8Array | ArrayBuffer;
  headers?: Record<string, string>;
}

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: CommandArgs, options?: InvokeOptions): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  /**
   * Keeps the events that arrive from now on, answers still settling, until
   * releaseEvents(): a page whose listeners are installed by its first render
   * hears what the core sent while it was starting.
   */
  holdEvents(): void;
  /** Hands the kept events to the listeners there are now, in order, and stops keeping. */
  releaseEvents(): void;
  emit(event: string, payload?: unknown): Promise<void>;
  shellInvoke<T = unknown>(family: string, op: string, args?: CommandArgs): Promise<T>;
  windowLabel(): string;
  platform(): string;
  /** Whether the screen draws with a graphics processor; pages keep costly effects off where it does not. */
  accelerated(): boolean;
}

export interface BridgeOptions {
  /** Where an exception thrown by an event handler goes; the page's global error handler by default. */
  reportError?: (error: unknown) => void;
  /** Where a message that breaks the protocol is reported; the console by default. */
  reportProtocolError?: (what: string, text: string) => void;
  /** The first call id; lets a test start next to the end of the id range. */
  firstId?: number;
}

export const k_no_transport = "bridge: no transport";
export const k_body_and_args = "bridge: a byte body replaces the arguments; pass one of them";
export const k_malformed_answer = "bridge: malformed answer";

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

interface Subscription {
  handler: EventHandler<unknown>;
  active: boolean;
}

const k_max_id = 0xffffffff;
// What a start may keep: far more than a start sees, and a bound on a page
// that never says it has started.
export const k_max_held_events = 500;

export function createBridge(host: BridgeHost, options: BridgeOptions = {}): Bridge {
  const transport = host.__VESK_TRANSPORT__;
  const label = typeof transport?.label === "string" ? transport.label : "";
  const platformName = typeof transport?.platform === "string" ? transport.platform : "";
  const onAcceleratedScreen = transport?.accelerated !== false;
  const pending = new Map<number, Pending>();
  const subscriptions = new Map<string, Subscription[]>();
  const reportError = options.reportError ?? defaultReportError;
  const reportProtocolError =
    options.reportProtocolError ?? ((what, text) => console.error(`[bridge] ${what}:`, text));
  let nextId = options.firstId ?? 1;
  let held: { event: string; payload: unknown }[] | undefined;

  function allocateId(): number {
    // Wraps within the unsigned 32-bit range and never reuses an id still waiting for its answer.
    for (;;) {
      const id = nextId;
      nextId = nextId === k_max_id ? 0 : nextId + 1;
      if (!pending.has(id)) return id;
    }
  }

  function settle(message: Record<string, unknown>, text: string): void {
    const id = message.id;
    const entry = typeof id === "number" ? pending.get(id) : undefined;
    if (entry === undefined) {
      reportProtocolError("answer for no pending call", text);
      return;
    }
    pending.delete(id as number);
    if (message.ok === true) {
      if (typeof message.bytes === "string") {
        let buffer: ArrayBuffer;
        try {
          buffer = fromBase64(message.bytes);
        } catch (error) {
          entry.reject(`${k_malformed_answer}: ${errorText(error)}`);
          return;
        }
        entry.resolve(buffer);
      } else {
        entry.resolve(message.value);
      }
    } else if (message.ok === false) {
      entry.reject(message.error);
    } else {
      // Still settle, so the caller is never left waiting.
      entry.reject(k_malformed_answer);
    }
  }

  function dispatch(event: string, payload: unknown): void {
    const list = subscriptions.get(event);
    if (list === undefined) return;
    for (const subscription of list.slice()) {
      if (!subscription.active) continue;
      try {
        subscription.handler(payload);
      } catch (error) {
        reportError(error);
      }
    }
  }

  function receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      reportProtocolError("unreadable message", String(text));
      return;
    }
    if (message === null || typeof message !== "object") {
      reportProtocolError("unreadable message", String(text));
      return;
    }
    const record = message as Record<string, unknown>;
    if (record.type === "answer") {
      settle(record, text);
    } else if (record.type === "event" && typeof record.event === "string") {
      if (held === undefined) {
        dispatch(record.event, record.payload);
      } else {
        if (held.length >= k_max_held_events) held.shift();
        held.push({ event: record.event, payload: record.payload });
      }
    } else {
      reportProtocolError("unknown message", text);
    }
  }

  function invoke<T>(cmd: string, args?: CommandArgs, invokeOptions?: InvokeOptions): Promise<T> {
    if (transport === undefined || typeof transport.post !== "function") {
      return Promise.reject(k_no_transport);
    }
    const body = invokeOptions?.body;
    if (body !== undefined && args !== undefined) {
      return Promise.reject(k_body_and_args);
    }
    return new Promise<T>((resolve, reject) => {
      const id = allocateId();
      let text: string;
      try {
        const message =
          body === undefined
            ? { type: "invoke", id, cmd, args: args ?? {} }
            : { type: "invoke", id, cmd, bytes: toBase64(body), headers: invokeOptions?.headers ?? {} };
        text = JSON.stringify(message);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        transport.post(text);
      } catch (error) {
        pending.delete(id);
        reject(errorText(error));
      }
    });
  }

  function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    const subscription: Subscription = { handler: handler as EventHandler<unknown>, active: true };
    const list = subscriptions.get(event) ?? [];
    list.push(subscription);
    subscriptions.set(event, list);
    const unlisten = () => {
      if (!subscription.active) return;
      subscription.active = false;
      const current = subscriptions.get(event);
      if (current === undefined) return;
      const index = current.indexOf(subscription);
      if (index >= 0) current.splice(index, 1);
      if (current.length === 0) subscriptions.delete(event);
    };
    return Promise.resolve(unlisten);
  }

  function holdEvents(): void {
    held ??= [];
  }

  function releaseEvents(): void {
    const kept = held;
    held = undefined;
    for (const { event, payload } of kept ?? []) dispatch(event, payload);
  }

  function shellInvoke<T>(family: string, op: string, args?: CommandArgs): Promise<T> {
    return invoke<T>(`plugin:${family}|${op}`, args ?? {});
  }

  function emit(event: string, payload?: unknown): Promise<void> {
    // Delivered back to this page by the core when the event is addressed to it.
    return shellInvoke<unknown>("event", "emit", { event, payload: payload ?? null }).then(() => undefined);
  }

  host.__VESK_RECEIVE__ = receive;
  if (transport !== undefined && typeof transport.ready === "function") {
    transport.ready();
  }

  return {
    invoke,
    listen,
    holdEvents,
    releaseEvents,
    emit,
    shellInvoke,
    windowLabel: () => label,
    platform: () => platformName,
    accelerated: () => onAcceleratedScreen,
  };
}

function defaultReportError(error: unknown): void {
  // Rethrown outside the receiver so it reaches the page's handler of uncaught errors.
  const report = (globalThis as { reportError?: (error: unknown) => void }).reportError;
  if (typeof report === "function") {
    report(error);
  } else {
    setTimeout(() => {
      throw error;
    }, 0);
  }
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function toBase64(body: Uint8Array | ArrayBuffer): string {
  const bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
  const k_chunk = 0x8000; // keeps the spread below the engines' argument limits
  let binary = "";
  for (let offset = 0; offset < bytes.length; offset += k_chunk) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + k_chunk));
  }
  return btoa(binary);
}

export function fromBase64(text: string): ArrayBuffer {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

let pageBridge: Bridge | undefined;

/** The bridge of this page, connected to the shell's transport on first use. */
export function bridge(): Bridge {
  pageBridge ??= createBridge(globalThis as BridgeHost);
  return pageBridge;
}

export function invoke<T = unknown>(cmd: string, args?: CommandArgs, options?: InvokeOptions): Promise<T> {
  return bridge().invoke<T>(cmd, args, options);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return bridge().listen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}

export function shellInvoke<T = unknown>(family: string, op: string, args?: CommandArgs): Promise<T> {
  return bridge().shellInvoke<T>(family, op, args);
}

export function windowLabel(): string {
  return bridge().windowLabel();
}

export function platform(): string {
  return bridge().platform();
}

export function accelerated(): boolean {
  return bridge().accelerated();
}

export function holdEvents(): void {
  bridge().holdEvents();
}

export function releaseEvents(): void {
  bridge().releaseEvents();
}
