// Minimal WebCodecs, canvas and display-refresh stand-ins; jsdom has none of them.
import { vi } from 'vitest';

export class FakeFrame {
  closed = false;
  constructor(readonly timestamp: number) {}
  close() {
    this.closed = true;
  }
}

export class FakeChunk {
  type: string;
  timestamp: number;
  data: Uint8Array;
  constructor(init: { type: string; timestamp: number; data: Uint8Array }) {
    this.type = init.type;
    this.timestamp = init.timestamp;
    this.data = init.data;
  }
}

export class FakeDecoder {
  static instances: FakeDecoder[] = [];
  /** Whether "prefer-hardware" is supported (engines without a hardware decoder say no). */
  static hardware = true;
  static supportQueries: VideoDecoderConfig[] = [];

  state: 'unconfigured' | 'configured' | 'closed' = 'unconfigured';
  config?: VideoDecoderConfig;
  chunks: FakeChunk[] = [];
  /** Chunks taken and not yet out as frames: it grows when the decoder falls behind. */
  decodeQueueSize = 0;
  resets = 0;
  output: (frame: FakeFrame) => void;
  error: (error: unknown) => void;

  constructor(init: { output: (frame: FakeFrame) => void; error: (error: unknown) => void }) {
    this.output = init.output;
    this.error = init.error;
    FakeDecoder.instances.push(this);
  }

  static async isConfigSupported(config: VideoDecoderConfig) {
    FakeDecoder.supportQueries.push(config);
    return { supported: FakeDecoder.hardware || config.hardwareAcceleration !== 'prefer-hardware', config };
  }

  configure(config: VideoDecoderConfig) {
    if (this.state === 'closed') throw new DOMException('closed', 'InvalidStateError');
    this.config = config;
    this.state = 'configured';
  }

  decode(chunk: FakeChunk) {
    if (this.state !== 'configured') throw new DOMException('not configured', 'InvalidStateError');
    this.chunks.push(chunk);
    this.decodeQueueSize += 1;
  }

  reset() {
    if (this.state === 'closed') throw new DOMException('closed', 'InvalidStateError');
    this.state = 'unconfigured';
    this.decodeQueueSize = 0;
    this.resets += 1;
  }

  close() {
    this.state = 'closed';
  }

  /** The decoder hands out one picture. */
  emitFrame(timestamp: number): FakeFrame {
    const frame = new FakeFrame(timestamp);
    this.decodeQueueSize = Math.max(0, this.decodeQueueSize - 1);
    this.output(frame);
    return frame;
  }
}

export interface Media {
  drawImage: ReturnType<typeof vi.fn>;
  /** Runs the pending display-refresh callbacks, as one refresh of the screen. */
  refresh: () => void;
  pendingRefreshes: () => number;
  current: () => FakeDecoder;
}

export function installMedia(options: { decoder?: boolean } = {}): Media {
  FakeDecoder.instances = [];
  FakeDecoder.supportQueries = [];
  FakeDecoder.hardware = true;
  if (options.decoder !== false) {
    vi.stubGlobal('VideoDecoder', FakeDecoder);
    vi.stubGlobal('EncodedVideoChunk', FakeChunk);
  } else {
    vi.stubGlobal('VideoDecoder', undefined);
  }

  let nextId = 1;
  let callbacks = new Map<number, FrameRequestCallback>();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    const id = nextId++;
    callbacks.set(id, cb);
    return id;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    callbacks.delete(id);
  });

  const drawImage = vi.fn();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () => ({ drawImage }) as unknown as CanvasRenderingContext2D,
  );

  return {
    drawImage,
    refresh: () => {
      const due = callbacks;
      callbacks = new Map();
      due.forEach((cb) => cb(performance.now()));
    },
    pendingRefreshes: () => callbacks.size,
    current: () => {
      const decoder = FakeDecoder.instances[FakeDecoder.instances.length - 1];
      if (!decoder) throw new Error('no decoder was created');
      return decoder;
    },
  };
}

/** base64 of a few bytes, as the host sends them. */
export const b64 = (...bytes: number[]) => btoa(String.fromCharCode(...bytes));
