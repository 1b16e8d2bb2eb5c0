import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { windowSizeForStream } from '../src/mirror/windowSize';
import { PERMISSION_TEXT } from '../src/mirror/useMirroring';
import { deferred, envelope, host, STREAM } from './fakeHost';
import { advance, muteConsole, phase, renderApp, settle, useFakeClock } from './harness';
import { b64, FakeChunk, FakeFrame, installMedia, type Media } from './media';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

let media: Media;

beforeEach(() => {
  host.reset();
  delete window.__QUORVEL_MIRROR_STATS__; // counters from a fresh page
  media = installMedia();
  useFakeClock();
  muteConsole();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const AVCC = [1, 0x64, 0, 0x28, 0xff];
const config = { event: 'config', data: { codec: 'avc1.640028', description: b64(...AVCC) } };
const packet = (timestamp: number, key = false, bytes = [0, 0, 0, 1, 0x65]) => ({
  event: 'packet',
  data: { key, data: b64(...bytes), timestamp },
});

function send(message: unknown) {
  act(() => host.lastChannel<unknown>().send(message));
}

const sizes = () => host.callsOf('plugin:window|set_size').map((a) => [a.width, a.height]);

/** The canvas is shown 432 × 960 at (100, 0): a 1080 × 2400 picture at 0.4, 100 px margin left. */
function placeCanvas() {
  const canvas = screen.getByTestId('mirror-canvas');
  vi.spyOn(canvas, 'getBoundingClientRect').mockReturnValue({
    left: 100, top: 0, width: 432, height: 960, right: 532, bottom: 960, x: 100, y: 0, toJSON: () => ({}),
  } as DOMRect);
}

async function startMirroring() {
  await renderApp();
  send(config);
  await settle();
  expect(phase()).toBe('mirror');
  placeCanvas();
}

describe('stream start', () => {
  it('checks the device, starts with a fresh channel and sizes the window to the stream', async () => {
    await renderApp();
    expect(host.commands().filter((c) => c.includes('scrcpy') || c === 'check_adb_device')).toEqual([
      'check_adb_device',
      'start_scrcpy_stream',
    ]);
    const [args] = host.callsOf('start_scrcpy_stream');
    expect(Object.keys(args)).toEqual(['onFrame']);
    expect(JSON.stringify(args.onFrame)).toBe(`"__CHANNEL__:${host.lastChannel().id}"`);
    expect(sizes()).toEqual([[447, 860]]);
    // The phase waits for the first configuration.
    expect(phase()).toBe('welcome');
  });

  it.each([
    [1080, 2400, 447, 860],
    [2400, 1080, 920, 387],
    [720, 1600, 447, 860],
    [1080, 1080, 920, 860],
    [200, 2000, 340, 860], // a very narrow picture keeps a 280 px stage
  ])('a %i × %i stream gives a %i × %i window', (w, h, ww, wh) => {
    expect(windowSizeForStream(w, h)).toEqual({ width: ww, height: wh });
  });

  it.each([
    // [stream, room for the page, window]
    [[1080, 2400], [1366, 860], [447, 860]], // fits exactly: unchanged
    [[1080, 2400], [1366, 743], [394, 743]], // 1366 × 768 with a 25 px menu bar
    [[720, 1600], [1366, 743], [394, 743]],
    [[1080, 2400], [380, 743], [380, 711]], // narrow screen: the width decides
    [[2400, 1080], [1366, 743], [920, 387]],
    [[2400, 1080], [800, 600], [800, 333]],
    [[1080, 1080], [1024, 700], [760, 700]],
    [[200, 2000], [1366, 700], [340, 700]], // the stage keeps 280 px beside a thinner picture
  ])('a %j stream in a %j room gives a %j window', ([w, h], [rw, rh], [ww, wh]) => {
    const size = windowSizeForStream(w, h, { width: rw, height: rh });
    expect(size).toEqual({ width: ww, height: wh });
    expect(size.width).toBeLessThanOrEqual(rw);
    expect(size.height).toBeLessThanOrEqual(rh);
  });

  it('fits the window into the room the screen leaves, and the waiting window too', async () => {
    host.on('plugin:window|available_size', () => ({ width: 1366, height: 743 }));
    await renderApp();
    send(config);
    await settle();
    expect(sizes()).toEqual([[394, 743]]);
    send({ event: 'disconnected', data: { reason: 'gone' } });
    await settle();
    expect(sizes()).toEqual([[394, 743], [380, 743]]);
  });

  it('keeps the plain sizes when the host cannot tell the room', async () => {
    host.on('plugin:window|available_size', () => Promise.reject('window not found: main'));
    await renderApp();
    send({ event: 'disconnected', data: { reason: 'gone' } });
    await settle();
    expect(sizes()).toEqual([[447, 860], [380, 750]]);
  });

  it('configures the decoder from "config" and enters the mirror phase', async () => {
    await renderApp();
    send(config);
    await settle();
    const decoder = media.current();
    expect(decoder.config?.codec).toBe('avc1.640028');
    expect([...(decoder.config?.description as Uint8Array)]).toEqual(AVCC);
    expect(decoder.config?.hardwareAcceleration).toBe('prefer-hardware');
    expect(phase()).toBe('mirror');
    expect(document.querySelector('[data-testid="main-view"]')?.getAttribute('data-connected')).toBe('true');
  });

  it('falls back to no preference when the web view has no hardware decoder', async () => {
    await renderApp();
    const { FakeDecoder } = await import('./media');
    FakeDecoder.hardware = false;
    send(config);
    await settle();
    expect(media.current().config?.hardwareAcceleration).toBe('no-preference');
    expect(FakeDecoder.supportQueries[0].hardwareAcceleration).toBe('prefer-hardware');
  });

  it('makes no attempt in a web view without a video decoder', async () => {
    installMedia({ decoder: false });
    await renderApp();
    await advance(10_000);
    expect(phase()).toBe('welcome');
    expect(host.commands()).not.toContain('check_adb_device');
  });
});

describe('packets and drawing', () => {
  it('feeds packets as key and delta chunks with their timestamps and bytes', async () => {
    await startMirroring();
    send(packet(1000, true, [0, 0, 0, 1, 0x65]));
    send(packet(2000, false, [0, 0, 0, 1, 0x41]));
    expect(media.current().chunks).toEqual([
      new FakeChunk({ type: 'key', timestamp: 1000, data: new Uint8Array([0, 0, 0, 1, 0x65]) }),
      new FakeChunk({ type: 'delta', timestamp: 2000, data: new Uint8Array([0, 0, 0, 1, 0x41]) }),
    ]);
  });

  it('holds packets that arrive while the decoder support is being asked, key frame first', async () => {
    await renderApp();
    send(config);
    // Same turn of the event loop: the support answer is not in yet.
    send(packet(1, true));
    send(packet(2));
    expect(media.current().chunks).toEqual([]);
    await settle();
    expect(media.current().chunks.map((c) => [c.type, c.timestamp])).toEqual([
      ['key', 1],
      ['delta', 2],
    ]);
  });

  it('ignores packets before any configuration', async () => {
    await renderApp();
    send(packet(1, true));
    await settle();
    expect(host.lastChannel()).toBeTruthy();
    expect(media.pendingRefreshes()).toBe(0);
  });

  it('drops a chunk the decoder refuses and goes on', async () => {
    await startMirroring();
    const decoder = media.current();
    decoder.decode = () => {
      throw new DOMException('bad chunk', 'DataError');
    };
    send(packet(1, true));
    expect(console.error).toHaveBeenCalledWith('Decode error:', expect.any(DOMException));
    expect(phase()).toBe('mirror');
  });

  it('draws only the newest of two frames decoded before one refresh and closes the other', async () => {
    await startMirroring();
    const decoder = media.current();
    const first = decoder.emitFrame(1);
    const second = decoder.emitFrame(2);
    expect(first.closed).toBe(true);
    expect(media.pendingRefreshes()).toBe(1);
    media.refresh();
    expect(media.drawImage).toHaveBeenCalledTimes(1);
    expect(media.drawImage).toHaveBeenCalledWith(second, 0, 0, 1080, 2400);
    expect(second.closed).toBe(true);
    media.refresh();
    expect(media.drawImage).toHaveBeenCalledTimes(1);
  });

  it('draws at the size the picture is shown, in device pixels, and follows the stage', async () => {
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {}
        observe() {
          observers.push(this.callback);
        }
        disconnect() {}
      },
    );
    vi.stubGlobal('devicePixelRatio', 2);
    const stageSize = { clientWidth: 500, clientHeight: 860 };
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => stageSize.clientWidth);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => stageSize.clientHeight);
    await startMirroring();

    // A 1080 × 2400 picture in a 500 × 860 stage is shown 387 × 860 and drawn 774 × 1720.
    const canvas = screen.getByTestId('mirror-canvas') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([774, 1720]);
    expect([canvas.style.width, canvas.style.height]).toEqual(['387px', '860px']);
    media.current().emitFrame(1);
    media.refresh();
    expect(media.drawImage).toHaveBeenLastCalledWith(expect.anything(), 0, 0, 774, 1720);

    // The stage grows wider than the picture's shape: the height limits it.
    Object.assign(stageSize, { clientWidth: 1000, clientHeight: 1200 });
    act(() => observers.forEach((update) => update()));
    expect([canvas.width, canvas.height]).toEqual([1080, 2400]);
    expect([canvas.style.width, canvas.style.height]).toEqual(['540px', '1200px']);
  });

  it('labels the stream with the packets received in the last second', async () => {
    await startMirroring();
    for (let i = 0; i < 30; i += 1) send(packet(i, i === 0));
    await advance(1000);
    send(packet(30));
    expect(screen.getByTestId('stream-label').textContent).toBe('1080x2400 H.264 31fps');
  });
});

describe('drawing in a worker', () => {
  class FakeWorker {
    static instances: FakeWorker[] = [];
    posted: { message: Record<string, unknown>; transfer: unknown[] }[] = [];
    terminated = false;
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { message: string }) => void) | null = null;
    constructor(readonly url: URL) {
      FakeWorker.instances.push(this);
    }
    postMessage(message: Record<string, unknown>, transfer: unknown[] = []) {
      this.posted.push({ message, transfer });
    }
    terminate() {
      this.terminated = true;
    }
    kinds() {
      return this.posted.map((p) => Object.keys(p.message)[0]);
    }
  }

  beforeEach(() => {
    FakeWorker.instances = [];
    vi.stubGlobal('Worker', FakeWorker);
    vi.stubGlobal('OffscreenCanvas', function OffscreenCanvas() {});
    HTMLCanvasElement.prototype.transferControlToOffscreen = function (this: HTMLCanvasElement) {
      return { placeholder: this } as unknown as OffscreenCanvas;
    };
  });

  afterEach(() => {
    delete (HTMLCanvasElement.prototype as Partial<HTMLCanvasElement>).transferControlToOffscreen;
  });

  it('hands the canvas and every decoded frame over, and counts what the worker drew', async () => {
    await startMirroring();
    const [worker] = FakeWorker.instances;
    expect(String(worker.url)).toMatch(/paintWorker/);
    expect(worker.kinds()).toEqual(['canvas', 'size']);
    expect(worker.posted[0].transfer).toEqual([worker.posted[0].message.canvas]);
    expect(worker.posted[1].message).toEqual({ size: { width: 1080, height: 2400 } });

    const frame = media.current().emitFrame(7);
    expect(worker.posted[2]).toEqual({ message: { frame }, transfer: [frame] });
    media.refresh();
    expect(media.drawImage).not.toHaveBeenCalled();

    const stats = window.__QUORVEL_MIRROR_STATS__!;
    const before = { drawn: stats.drawn, dropped: stats.dropped };
    const wall = performance.timeOrigin + performance.now();
    act(() => worker.onmessage?.({ data: { drawn: [7, wall], dropped: 2 } }));
    expect([stats.drawn - before.drawn, stats.dropped - before.dropped]).toEqual([1, 2]);
    expect(stats.draws.at(-1)).toEqual([7, wall]);

    // Ending the attempt drops the frame the worker has waiting.
    const sent = worker.posted.length;
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    expect(worker.kinds().slice(sent)).toContain('clear');
  });

  it('draws on a new canvas on the main thread when the worker fails', async () => {
    await startMirroring();
    const [worker] = FakeWorker.instances;
    const first = screen.getByTestId('mirror-canvas');
    act(() => worker.onerror?.({ message: 'script error' }));
    expect(worker.terminated).toBe(true);
    const second = screen.getByTestId('mirror-canvas') as HTMLCanvasElement;
    expect(second).not.toBe(first);
    expect([second.width, second.height]).toEqual([1080, 2400]);

    const frame = media.current().emitFrame(8);
    media.refresh();
    expect(media.drawImage).toHaveBeenCalledWith(frame, 0, 0, 1080, 2400);
    expect(FakeWorker.instances).toHaveLength(1);
  });
});

describe('the painter worker', () => {
  type Handler = (event: { data: unknown }) => void;

  afterEach(() => {
    window.onmessage = null;
  });

  async function loadWorker() {
    vi.resetModules();
    const posted: unknown[] = [];
    vi.spyOn(window, 'postMessage').mockImplementation((message: unknown) => posted.push(message));
    await import('../src/mirror/paintWorker');
    const send = (data: unknown) => act(() => (window.onmessage as unknown as Handler)({ data }));
    const context = { canvas: { width: 300, height: 150 }, drawImage: vi.fn() };
    send({ canvas: { getContext: () => context } });
    return { posted, send, context };
  }

  it('draws the newest frame at the next refresh at the canvas size, closing the others', async () => {
    const { posted, send, context } = await loadWorker();
    send({ size: { width: 774, height: 1720 } });
    expect(context.canvas).toEqual({ width: 774, height: 1720 });

    const first = new FakeFrame(1);
    const second = new FakeFrame(2);
    send({ frame: first });
    send({ frame: second });
    expect(first.closed).toBe(true);
    expect(media.pendingRefreshes()).toBe(1);
    media.refresh();
    expect(context.drawImage).toHaveBeenCalledTimes(1);
    expect(context.drawImage).toHaveBeenCalledWith(second, 0, 0, 774, 1720);
    expect(second.closed).toBe(true);
    expect(posted).toEqual([{ drawn: [2, expect.any(Number)], dropped: 1 }]);

    // A frame dropped by "clear" is closed and never drawn.
    const third = new FakeFrame(3);
    send({ frame: third });
    send({ clear: true });
    media.refresh();
    expect(third.closed).toBe(true);
    expect(context.drawImage).toHaveBeenCalledTimes(1);
  });
});

describe('a decoder that falls behind', () => {
  const FRAME_MS = 16;
  const decodedTimestamps = () => media.current().chunks.map((c) => c.timestamp);

  /** Sends packets 16 ms apart; the decoder hands out a frame for each when `keepUp`. */
  async function stream(from: number, count: number, keepUp: boolean, keyAt: number[] = []) {
    for (let t = from; t < from + count; t += 1) {
      send(packet(t, keyAt.includes(t)));
      if (keepUp) media.current().emitFrame(t);
      await advance(FRAME_MS);
    }
  }

  it('sheds again when it falls behind again, and goes on when the request is refused', async () => {
    host.on('scrcpy_reset_video', () => Promise.reject('Control socket not available'));
    await startMirroring();
    await stream(0, 1, true, [0]);
    await stream(1, 20, false);
    expect(media.current().resets).toBe(1);
    await settle();
    expect(console.error).toHaveBeenCalledWith('Reset video error:', 'Control socket not available');

    // The periodic key frame restarts the picture; then the decoder lags once more.
    await stream(21, 1, true, [21]);
    await stream(22, 20, false);
    expect(media.current().resets).toBe(2);
    expect(host.callsOf('scrcpy_reset_video')).toHaveLength(2);
  });

  it('keeps its decoder for the same configuration after the reset, and waits for the key frame', async () => {
    await startMirroring();
    await stream(0, 1, true, [0]);
    await stream(1, 20, false);
    const decoder = media.current();
    expect(decoder.resets).toBe(1);
    await stream(21, 2, true, [21]);

    // The phone's restarted encoder: its configuration again, then a key frame.
    send(config);
    send(packet(100));
    send(packet(101, true));
    await settle();
    expect(media.current()).toBe(decoder);
    expect(decoder.state).toBe('configured');
    expect(decodedTimestamps().slice(-3)).toEqual([21, 22, 101]);
  });

  it('takes a new decoder for another configuration (the phone turned)', async () => {
    await startMirroring();
    await stream(0, 1, true, [0]);
    const old = media.current();
    send({ event: 'config', data: { codec: 'avc1.640028', description: b64(1, 0x64, 0, 0x28, 0xfe) } });
    send(packet(100, true));
    await settle();
    expect(old.state).toBe('closed');
    expect(media.current()).not.toBe(old);
    expect([...(media.current().config?.description as Uint8Array)]).toEqual([1, 0x64, 0, 0x28, 0xfe]);
    expect(decodedTimestamps()).toEqual([100]);
  });
});

describe('failures and retries', () => {
  it('returns to welcome on "disconnected", restores the window and retries after 3 s', async () => {
    await startMirroring();
    act(() => host.emit('scrcpy-permission-error', { type: 'inject_events' }));
    expect(screen.getByTestId('permission-banner')).toBeTruthy();
    host.calls = [];

    send({ event: 'disconnected', data: { reason: 'stream ended' } });
    await settle();
    expect(phase()).toBe('welcome');
    expect(sizes()).toEqual([[380, 750]]);
    await advance(2999);
    expect(host.commands()).not.toContain('check_adb_device');
    await advance(1);
    const order = host.commands().filter((c) => c === 'stop_scrcpy_stream' || c === 'check_adb_device');
    expect(order.slice(0, 2)).toEqual(['stop_scrcpy_stream', 'check_adb_device']);

    // The permission text was forgotten: the new stream shows no banner on a press.
    send(config);
    await settle();
    placeCanvas();
    fireEvent.pointerDown(screen.getByTestId('stage'), { clientX: 200, clientY: 200 });
    expect(screen.queryByTestId('permission-banner')).toBeNull();
  });

  it('retries 2 s after a decoder error, keeping the window size', async () => {
    await startMirroring();
    const decoder = media.current();
    host.calls = [];
    act(() => decoder.error(new DOMException('decode failed', 'EncodingError')));
    expect(phase()).toBe('welcome');
    await advance(2000);
    expect(host.commands().slice(0, 2)).toEqual(['stop_scrcpy_stream', 'check_adb_device']);
    expect(decoder.state).toBe('closed');
    expect(sizes()).toEqual([[447, 860]]); // only the new stream's own resize
  });

  it.each([
    ['no phone', () => envelope.ok(false)],
    ['a failed check', () => envelope.failed('adb devices failed')],
    ['no adb', () => Promise.reject('ADB not found')],
  ])('checks again every 3 s in welcome after %s', async (_name, answer) => {
    host.on('check_adb_device', answer);
    await renderApp();
    expect(host.callsOf('check_adb_device')).toHaveLength(1);
    await advance(3000);
    expect(host.callsOf('check_adb_device')).toHaveLength(2);
    await advance(3000);
    expect(host.callsOf('check_adb_device')).toHaveLength(3);
    expect(phase()).toBe('welcome');
    expect(host.commands()).not.toContain('start_scrcpy_stream');
  });

  it.each([
    ['answered without success', () => envelope.failed('scrcpy failed')],
    ['rejected', () => Promise.reject('lock poisoned')],
  ])('checks the device again 3 s after a start %s', async (_name, answer) => {
    host.on('start_scrcpy_stream', answer);
    await renderApp();
    expect(document.querySelector('[data-testid="welcome-connecting"]')).toBeNull();
    await advance(3000);
    expect(host.callsOf('check_adb_device')).toHaveLength(2);
    expect(host.callsOf('start_scrcpy_stream')).toHaveLength(2);
  });

  it('after connect in mirror a failed check keeps the mirror phase and waits for the next press', async () => {
    await startMirroring();
    host.on('check_adb_device', () => envelope.ok(false));
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    expect(phase()).toBe('mirror');
    expect(screen.getByTestId('mirror-connecting').textContent).toContain('连接中...');
    await advance(10_000);
    expect(host.callsOf('check_adb_device')).toHaveLength(2);

    host.on('check_adb_device', () => envelope.ok(true));
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    expect(host.callsOf('check_adb_device')).toHaveLength(3);
    expect(host.callsOf('start_scrcpy_stream')).toHaveLength(2);
  });

  it('ignores the late answer of an attempt that has ended, and stops its stream', async () => {
    const start = deferred<unknown>();
    host.on('start_scrcpy_stream', () => start.promise);
    await renderApp();
    const oldChannel = host.lastChannel<unknown>();
    host.on('start_scrcpy_stream', () => new Promise(() => {}));
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    expect(host.commands()).toContain('stop_scrcpy_stream');

    start.resolve(envelope.ok({ ...STREAM, width: 2400, height: 1080 }));
    act(() => oldChannel.send(config));
    await settle();
    expect(sizes()).toEqual([]);
    expect(phase()).toBe('welcome');
  });
});

describe('gestures', () => {
  const stage = () => screen.getByTestId('stage');
  const press = (x: number, y: number) => fireEvent.pointerDown(stage(), { clientX: x, clientY: y, pointerId: 1 });
  const move = (x: number, y: number) => fireEvent.pointerMove(stage(), { clientX: x, clientY: y, pointerId: 1 });
  const release = (x: number, y: number) => fireEvent.pointerUp(stage(), { clientX: x, clientY: y, pointerId: 1 });
  const inputs = () =>
    host.calls.filter((c) => c.cmd.startsWith('scrcpy_') && c.cmd !== 'stop_scrcpy_stream' && c.cmd !== 'start_scrcpy_stream').map((c) => [c.cmd, c.args]);

  beforeEach(async () => {
    await startMirroring();
    host.calls = [];
  });

  // 0.4 css px per device px: 2 css px is 5 device px, 4 css px is 10.
  it.each([
    ['5 device px apart is a tap at the release point', 316, 480, 318, 480, 0, [
      ['scrcpy_touch', { action: 'tap', x: 218 / 432, y: 0.5 }],
    ]],
    ['10 device px apart is a swipe', 316, 480, 320, 480, 40, [
      ['scrcpy_swipe', { x1: 0.5, y1: 0.5, x2: 220 / 432, y2: 0.5, durationMs: 100 }],
    ]],
    ['a 750 ms drag keeps its duration', 316, 480, 316, 200, 750, [
      ['scrcpy_swipe', { x1: 0.5, y1: 0.5, x2: 0.5, y2: 200 / 960, durationMs: 750 }],
    ]],
    ['a press on the margin left of the picture gives a negative x', 50, 480, 50, 480, 0, [
      ['scrcpy_touch', { action: 'tap', x: -50 / 432, y: 0.5 }],
    ]],
  ])('%s', async (_name, x1, y1, x2, y2, holdMs, expected) => {
    press(x1, y1);
    move((x1 + x2) / 2, (y1 + y2) / 2);
    expect(inputs()).toEqual([]); // nothing is sent during a drag
    await advance(holdMs);
    release(x2, y2);
    await settle();
    expect(inputs()).toEqual(expected);
  });

  it('ends a drag that leaves the stage or is cancelled', async () => {
    press(316, 480);
    fireEvent.pointerLeave(stage(), { clientX: 316, clientY: 100 });
    press(316, 480);
    fireEvent.pointerCancel(stage(), { clientX: 317, clientY: 480 });
    release(316, 480); // no drag in progress any more
    await settle();
    expect(inputs().map(([cmd]) => cmd)).toEqual(['scrcpy_swipe', 'scrcpy_touch']);
  });

  it('shows a grabbing cursor only while dragging', () => {
    expect(stage().style.cursor).toBe('grab');
    press(316, 480);
    expect(stage().style.cursor).toBe('grabbing');
    release(316, 480);
    expect(stage().style.cursor).toBe('grab');
  });

  it.each([
    [0, 120, [0, 1]],
    [-3, 0, [-1, 0]],
    [40, -0.5, [1, -1]],
  ])('a wheel turn of (%d, %d) scrolls by its signs', async (dx, dy, [sx, sy]) => {
    fireEvent.wheel(stage(), { deltaX: dx, deltaY: dy, clientX: 316, clientY: 240 });
    await settle();
    expect(inputs()).toEqual([['scrcpy_scroll', { x: 0.5, y: 0.25, deltaX: sx, deltaY: sy }]]);
  });

  it('sends nothing for a wheel event without deltas, and one command per event', async () => {
    fireEvent.wheel(stage(), { deltaX: 0, deltaY: 0, clientX: 316, clientY: 240 });
    for (let i = 0; i < 3; i += 1) fireEvent.wheel(stage(), { deltaY: 1, clientX: 316, clientY: 240 });
    await settle();
    expect(inputs()).toHaveLength(3);
  });

  it('stops the page from scrolling under the wheel', () => {
    const event = new WheelEvent('wheel', { deltaY: 1, clientX: 316, clientY: 240, cancelable: true, bubbles: true });
    stage().dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('logs rejected input commands and carries on', async () => {
    host.on('scrcpy_touch', () => Promise.reject('Not connected'));
    press(316, 480);
    release(316, 480);
    await settle();
    expect(console.error).toHaveBeenCalledWith('Touch error:', 'Not connected');
    expect(phase()).toBe('mirror');
  });

  it('measures a drag against 1080 × 2400 while the stream size is unknown', async () => {
    // A new attempt whose start never answers, but whose stream already sends its configuration.
    host.on('start_scrcpy_stream', () => new Promise(() => {}));
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    send(config);
    await settle();
    placeCanvas();
    host.calls = [];
    press(316, 480);
    release(316, 484.5); // 4.5 css px down: 11.25 device px at 2400 high, 9 at the canvas height 1920
    await settle();
    expect(inputs().map(([cmd]) => cmd)).toEqual(['scrcpy_swipe']);
  });
});

describe('gestures outside mirroring', () => {
  it('sends nothing on the welcome screen', async () => {
    host.on('check_adb_device', () => envelope.ok(false));
    await renderApp();
    fireEvent.pointerDown(screen.getByTestId('stage'), { clientX: 10, clientY: 10 });
    fireEvent.pointerUp(screen.getByTestId('stage'), { clientX: 10, clientY: 10 });
    fireEvent.wheel(screen.getByTestId('stage'), { deltaY: 100 });
    await settle();
    expect(host.commands().filter((c) => c.startsWith('scrcpy_'))).toEqual([]);
  });
});

describe('permission banner', () => {
  it('shows the text, hides on ×, and comes back on the next press or wheel turn', async () => {
    await startMirroring();
    act(() => host.emit('scrcpy-permission-error', { type: 'inject_events' }));
    const banner = screen.getByTestId('permission-banner');
    expect(banner.textContent).toBe(`${PERMISSION_TEXT}×`);
    expect(PERMISSION_TEXT).toBe('触控需要额外权限：请开启"USB调试（安全设置）"');

    host.calls = [];
    fireEvent.pointerDown(screen.getByTestId('permission-banner-close'));
    fireEvent.click(screen.getByTestId('permission-banner-close'));
    expect(screen.queryByTestId('permission-banner')).toBeNull();
    // Closing the banner is no tap on the phone.
    expect(host.commands().filter((c) => c.startsWith('scrcpy_'))).toEqual([]);

    fireEvent.pointerDown(screen.getByTestId('stage'), { clientX: 200, clientY: 200 });
    expect(screen.getByTestId('permission-banner')).toBeTruthy();
    fireEvent.pointerUp(screen.getByTestId('stage'), { clientX: 200, clientY: 200 });

    fireEvent.click(screen.getByTestId('permission-banner-close'));
    fireEvent.wheel(screen.getByTestId('stage'), { deltaY: 1, clientX: 200, clientY: 200 });
    expect(screen.getByTestId('permission-banner')).toBeTruthy();
  });

  it.each([
    [
      'the connect button',
      async () => {
        fireEvent.click(screen.getByTestId('connect-button'));
        await settle();
      },
    ],
    [
      'a decoder error',
      async () => {
        act(() => media.current().error(new DOMException('decode failed', 'EncodingError')));
        await advance(2000);
      },
    ],
  ])('starts the stream after %s without the banner, until the phone refuses again', async (_name, reconnect) => {
    await startMirroring();
    act(() => host.emit('scrcpy-permission-error', { type: 'inject_events' }));
    expect(screen.getByTestId('permission-banner')).toBeTruthy();

    await reconnect();
    expect(host.callsOf('start_scrcpy_stream')).toHaveLength(2);
    send(config);
    await settle();
    placeCanvas();
    expect(phase()).toBe('mirror');
    expect(screen.queryByTestId('permission-banner')).toBeNull();
    fireEvent.pointerDown(screen.getByTestId('stage'), { clientX: 200, clientY: 200 });
    fireEvent.pointerUp(screen.getByTestId('stage'), { clientX: 200, clientY: 200 });
    fireEvent.wheel(screen.getByTestId('stage'), { deltaY: 1, clientX: 200, clientY: 200 });
    expect(screen.queryByTestId('permission-banner')).toBeNull();

    act(() => host.emit('scrcpy-permission-error', { type: 'inject_events' }));
    expect(screen.getByTestId('permission-banner').textContent).toBe(`${PERMISSION_TEXT}×`);
  });

  it('ignores other permission events and shows nothing outside mirroring', async () => {
    host.on('check_adb_device', () => envelope.ok(false));
    await renderApp();
    act(() => host.emit('scrcpy-permission-error', { type: 'inject_events' }));
    expect(screen.queryByTestId('permission-banner')).toBeNull();
    act(() => host.emit('scrcpy-permission-error', { type: 'other' }));
    expect(screen.queryByTestId('permission-banner')).toBeNull();
  });
});
