// The page's only door to the native host.
//
// Calls go to the WebKit script message handler "quorvel" (registered with reply, so
// postMessage returns a Promise of the host's JSON answer). The host talks back by evaluating
// `window.__QUORVEL_IPC__.__emit(...)` for events and `__channel(...)` for channel messages.

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type UnlistenFn = () => void;

interface ScriptMessageHandler {
  postMessage(body: string): Promise<unknown>;
}

interface QuorvelIpc {
  invoke: typeof invoke;
  listen: typeof listen;
  __emit(event: string, payload: unknown): void;
  __channel(id: number, index: number, message: unknown): void;
}

declare global {
  interface Window {
    __QUORVEL_IPC__?: QuorvelIpc;
    __QUORVEL_WINDOW__?: { label?: string };
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

const UNAVAILABLE = 'bridge unavailable';

function messageHandler(): ScriptMessageHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.quorvel;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a host command. Resolves with the answer's value; rejects with the host's rejection
 * text itself (a string, never an Error), which the page shows as it is.
 */
export async function invoke<T = any>(cmd: string, args: object = {}): Promise<T> {
  const handler = messageHandler();
  if (!handler) throw UNAVAILABLE;

  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw errorText(error);
  }

  let parsed: { ok?: unknown; value?: unknown; error?: unknown };
  try {
    parsed = typeof reply === 'string' ? JSON.parse(reply) : (reply as typeof parsed);
  } catch {
    throw `invalid reply to ${cmd}`;
  }
  if (parsed === null || typeof parsed !== 'object') throw `invalid reply to ${cmd}`;
  if (parsed.ok === true) return parsed.value as T;
  throw typeof parsed.error === 'string' ? parsed.error : errorText(parsed.error);
}

const listeners = new Map<string, Set<EventHandler>>();

/** Subscribes to a host event; the promise gives the function that unsubscribes. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // Wrap so that the same handler can be registered twice and removed independently.
  const entry: EventHandler = (message) => handler(message as EventMessage<T>);
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(event);
  };
}

function emit(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  // Copy first: a handler may unlisten (itself or others) while we iterate.
  for (const handler of [...set]) {
    try {
      handler({ event, payload });
    } catch (error) {
      console.error(`listener of ${event} failed:`, error);
    }
  }
}

let lastChannelId = 0;
const channels = new Map<number, Channel<any>>();

/**
 * A per-call message channel. Passed as a command argument it serialises to a marker the host
 * recognises; the host numbers its messages and the page delivers them strictly in that order.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private nextIndex = 0;
  private readonly early = new Map<number, T>();

  constructor(onmessage?: (message: T) => void) {
    this.id = ++lastChannelId;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  /** Host side entry: buffers arrivals ahead of their turn, drops repeats. */
  deliver(index: number, message: T): void {
    if (!Number.isInteger(index) || index < this.nextIndex) return;
    this.early.set(index, message);
    while (this.early.has(this.nextIndex)) {
      const next = this.early.get(this.nextIndex) as T;
      this.early.delete(this.nextIndex);
      this.nextIndex += 1;
      try {
        this.onmessage(next);
      } catch (error) {
        console.error(`channel ${this.id} handler failed:`, error);
      }
    }
  }
}

function deliverToChannel(id: number, index: number, message: unknown): void {
  channels.get(id)?.deliver(index, message);
}

export interface Size {
  width: number;
  height: number;
}

export interface AppWindow {
  label: string;
  setSize(width: number, height: number): Promise<void>;
  /** The largest page size whose whole window (menu bar and frame too) fits its monitor's work area. */
  availableSize(): Promise<Size>;
}

/** The window this page lives in; sizes are logical pixels. */
export function currentWindow(): AppWindow {
  const label =
    (typeof window !== 'undefined' && window.__QUORVEL_WINDOW__?.label) || 'main';
  return {
    label,
    async setSize(width: number, height: number): Promise<void> {
      await invoke('plugin:window|set_size', { label, width, height });
    },
    availableSize(): Promise<Size> {
      return invoke<Size>('plugin:window|available_size', { label });
    },
  };
}

/** Level numbers of the host's log command. */
export const LogLevel = {
  Trace: 1,
  Debug: 2,
  Info: 3,
  Warn: 4,
  Error: 5,
} as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

/** Writes one record through the host's log command (target "webview" or "webview:<location>"). */
export async function log(level: LogLevel, message: string, location?: string): Promise<void> {
  const args: { level: LogLevel; message: string; location?: string } = { level, message };
  if (location) args.location = location;
  await invoke('plugin:log|log', args);
}

if (typeof window !== 'undefined') {
  window.__QUORVEL_IPC__ = {
    invoke,
    listen,
    __emit: emit,
    __channel: deliverToChannel,
  };
}
