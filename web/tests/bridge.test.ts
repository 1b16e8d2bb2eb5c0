import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, currentWindow, invoke, listen, log, LogLevel } from '../src/bridge';

type Post = (body: string) => Promise<unknown>;

function installHandler(post: Post) {
  const postMessage = vi.fn(post);
  window.webkit = { messageHandlers: { quorvel: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
  delete window.__QUORVEL_WINDOW__;
});

describe('invoke', () => {
  it('rejects with the plain text outside the host', async () => {
    await expect(invoke('get_server_status')).rejects.toBe('bridge unavailable');
  });

  it('sends the command and its arguments as one JSON text, channels as markers', async () => {
    const post = installHandler(async () => JSON.stringify({ ok: true, value: null }));
    const channel = new Channel();
    await invoke('start_scrcpy_stream', { onFrame: channel });
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({
      cmd: 'start_scrcpy_stream',
      args: { onFrame: `__CHANNEL__:${channel.id}` },
    });
  });

  it('sends an empty object when no arguments are given', async () => {
    const post = installHandler(async () => JSON.stringify({ ok: true, value: 1 }));
    await invoke('check_uv_status');
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({ cmd: 'check_uv_status', args: {} });
  });

  it.each([
    ['a value', { ok: true, value: { success: true, data: 3 } }, { resolves: { success: true, data: 3 } }],
    ['null', { ok: true, value: null }, { resolves: null }],
    ['a rejection', { ok: false, error: 'ADB not found' }, { rejects: 'ADB not found' }],
  ])('answers %s as the host sent it', async (_name, reply, outcome) => {
    installHandler(async () => JSON.stringify(reply));
    if ('resolves' in outcome) await expect(invoke('x')).resolves.toEqual(outcome.resolves);
    else await expect(invoke('x')).rejects.toBe(outcome.rejects);
  });

  it('turns a failed post and an unreadable reply into rejection texts', async () => {
    installHandler(async () => {
      throw new Error('handler went away');
    });
    await expect(invoke('x')).rejects.toBe('handler went away');
    installHandler(async () => 'not json');
    await expect(invoke('x')).rejects.toBe('invalid reply to x');
  });
});

describe('events', () => {
  it('hands each emitted payload to every listener of that name until it unlistens', async () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const unA = await listen('server-log', a);
    await listen('server-log', b);
    await listen('progress-event', other);

    window.__QUORVEL_IPC__!.__emit('server-log', { message: 'one' });
    unA();
    unA(); // a second call must not remove anything else
    window.__QUORVEL_IPC__!.__emit('server-log', { message: 'two' });

    expect(a.mock.calls).toEqual([[{ event: 'server-log', payload: { message: 'one' } }]]);
    expect(b).toHaveBeenCalledTimes(2);
    expect(other).not.toHaveBeenCalled();
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    await listen('boom', () => {
      throw new Error('bad');
    });
    await listen('boom', good);
    window.__QUORVEL_IPC__!.__emit('boom', null);
    expect(good).toHaveBeenCalledOnce();
    expect(err).toHaveBeenCalled();
  });
});

describe('Channel', () => {
  it('numbers channels from one page-wide counter', () => {
    const a = new Channel();
    const b = new Channel();
    expect(b.id).toBe(a.id + 1);
    expect(JSON.stringify({ c: b })).toBe(`{"c":"__CHANNEL__:${b.id}"}`);
  });

  it('delivers strictly in index order, buffering early arrivals and dropping repeats', () => {
    const got: unknown[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    const send = (i: number, m: string) => window.__QUORVEL_IPC__!.__channel(channel.id, i, m);
    send(2, 'c');
    send(1, 'b');
    expect(got).toEqual([]);
    send(0, 'a');
    send(1, 'b again');
    send(3, 'd');
    expect(got).toEqual(['a', 'b', 'c', 'd']);
  });

  it('uses the handler assigned after construction', () => {
    const channel = new Channel<number>();
    const got: number[] = [];
    channel.onmessage = (m) => got.push(m);
    window.__QUORVEL_IPC__!.__channel(channel.id, 0, 7);
    expect(got).toEqual([7]);
  });
});

describe('window and log helpers', () => {
  it('sizes the labelled window through the host command', async () => {
    const post = installHandler(async () => JSON.stringify({ ok: true, value: null }));
    expect(currentWindow().label).toBe('main');
    window.__QUORVEL_WINDOW__ = { label: 'other' };
    await currentWindow().setSize(447, 860);
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({
      cmd: 'plugin:window|set_size',
      args: { label: 'other', width: 447, height: 860 },
    });
  });

  it('sends log records with their level number and optional location', async () => {
    const post = installHandler(async () => JSON.stringify({ ok: true, value: null }));
    await log(LogLevel.Error, 'boom', 'App.tsx:3:4');
    await log(LogLevel.Info, 'plain');
    expect(post.mock.calls.map((c) => JSON.parse(c[0]))).toEqual([
      { cmd: 'plugin:log|log', args: { level: 5, message: 'boom', location: 'App.tsx:3:4' } },
      { cmd: 'plugin:log|log', args: { level: 3, message: 'plain' } },
    ]);
  });
});
