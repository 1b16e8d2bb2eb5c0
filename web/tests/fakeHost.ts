// A scripted stand-in for the host behind src/bridge.ts. Test files mock the bridge with
// `vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule)`.
import type { EventHandler, EventMessage } from '../src/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const ok = <T>(data: T, message = '') => ({ success: true, data, message, error: null });
const failed = (message: string) => ({ success: false, data: null, message, error: null });
export const envelope = { ok, failed };

export const tool = (installed: boolean, version = '1.0') => ({
  is_installed: installed,
  version: installed ? version : null,
  install_path: installed ? '/opt/tool' : null,
  platform: 'linux',
});

export const serverStatus = (running: boolean, port = 8000) => ({
  is_running: running,
  pid: running ? 4242 : null,
  port,
  start_time: running ? '2026-01-01T00:00:00Z' : null,
  last_log: null,
  uptime: null,
  mode: '生产模式',
});

export const STREAM = { width: 1080, height: 2400, codec: 'H.264', device: 'phone' };

function defaultHandlers(): Record<string, Handler> {
  return {
    check_uv_status: () => ok(tool(true, 'uv 0.5.1')),
    check_adb_status: () => ok({ ...tool(true, '1.0.41'), in_path: false }),
    check_sharex_status: () => ok(tool(true, '16.1')),
    get_server_status: () => ok(serverStatus(false)),
    check_adb_device: () => ok(true),
    start_scrcpy_stream: () => ok(STREAM),
    stop_scrcpy_stream: () => ok(null),
    scrcpy_touch: () => null,
    scrcpy_swipe: () => null,
    scrcpy_scroll: () => null,
    scrcpy_reset_video: () => null,
    'plugin:window|set_size': () => null,
    'plugin:window|available_size': () => ({ width: 1920, height: 1020 }),
    'plugin:log|log': () => null,
  };
}

class FakeHost {
  handlers: Record<string, Handler> = defaultHandlers();
  calls: Call[] = [];
  listeners = new Map<string, Set<EventHandler>>();
  channels: FakeChannel<unknown>[] = [];

  reset() {
    this.handlers = defaultHandlers();
    this.calls = [];
    this.listeners.clear();
    this.channels = [];
  }

  on(cmd: string, handler: Handler) {
    this.handlers[cmd] = handler;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  emit(event: string, payload: unknown) {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload } as EventMessage);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  lastChannel<T>(): FakeChannel<T> {
    const channel = this.channels[this.channels.length - 1];
    if (!channel) throw new Error('no channel was created');
    return channel as FakeChannel<T>;
  }
}

export const host = new FakeHost();

export class FakeChannel<T> {
  static next = 1;
  readonly id = FakeChannel.next++;
  onmessage: (message: T) => void;
  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    host.channels.push(this as FakeChannel<unknown>);
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
  send(message: T) {
    this.onmessage(message);
  }
}

async function invoke(cmd: string, args: Record<string, unknown> = {}) {
  host.calls.push({ cmd, args });
  const handler = host.handlers[cmd];
  if (!handler) throw `no fake for ${cmd}`;
  return handler(args);
}

async function listen(event: string, handler: EventHandler) {
  let set = host.listeners.get(event);
  if (!set) host.listeners.set(event, (set = new Set()));
  set.add(handler);
  return () => {
    host.listeners.get(event)?.delete(handler);
  };
}

function currentWindow() {
  return {
    label: 'main',
    setSize: async (width: number, height: number) => {
      await invoke('plugin:window|set_size', { label: 'main', width, height });
    },
    availableSize: () => invoke('plugin:window|available_size', { label: 'main' }),
  };
}

async function log(level: number, message: string, location?: string) {
  await invoke('plugin:log|log', location ? { level, message, location } : { level, message });
}

export const bridgeModule = {
  invoke,
  listen,
  currentWindow,
  log,
  Channel: FakeChannel,
  LogLevel: { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 },
};

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
