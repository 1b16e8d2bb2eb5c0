// Puts decoded frames on the mirroring canvas: only the newest frame is drawn, once per display
// refresh, and every frame superseded before that is closed undrawn.
//
// Where the web view can, a worker draws (the canvas's control handed to it): converting and
// scaling a frame is most of what the page spends per frame, and the main thread also takes the
// stream's messages and feeds the decoder. Otherwise the main thread draws.
import type { FromPainter, ToPainter } from './paintWorker';

export interface Painter {
  /** Takes over a decoded frame: draws it at the next refresh unless a newer one comes first. */
  show(frame: VideoFrame): void;
  /** The canvas's drawing size. */
  resize(width: number, height: number): void;
  /** Drops the frame waiting for a refresh. */
  clear(): void;
  close(): void;
}

export interface PainterEvents {
  /** A frame was drawn: its time stamp and the page's performance.now() of the draw. */
  drawn(timestamp: number, at: number): void;
  dropped(count: number): void;
  /** The worker could not run; the canvas it was given is lost to the page. */
  failed(): void;
}

class MainThreadPainter implements Painter {
  private pending: VideoFrame | null = null;
  private request: number | null = null;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly events: PainterEvents,
  ) {}

  show(frame: VideoFrame) {
    if (this.pending) {
      this.pending.close();
      this.events.dropped(1);
    }
    this.pending = frame;
    if (this.request === null) this.request = requestAnimationFrame(() => this.draw());
  }

  private draw() {
    this.request = null;
    const frame = this.pending;
    this.pending = null;
    if (!frame) return;
    try {
      const context = this.canvas.getContext('2d');
      if (context) {
        context.drawImage(frame, 0, 0, this.canvas.width, this.canvas.height);
        this.events.drawn(frame.timestamp, performance.now());
      }
    } finally {
      frame.close();
    }
  }

  resize(width: number, height: number) {
    // Setting a size clears the canvas, even the same size.
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
  }

  clear() {
    if (this.request !== null) cancelAnimationFrame(this.request);
    this.request = null;
    this.pending?.close();
    this.pending = null;
  }

  close() {
    this.clear();
  }
}

class WorkerPainter implements Painter {
  private readonly worker: Worker;

  constructor(canvas: HTMLCanvasElement, events: PainterEvents) {
    this.worker = new Worker(new URL('./paintWorker.ts', import.meta.url), { type: 'module' });
    let offscreen: OffscreenCanvas;
    try {
      offscreen = canvas.transferControlToOffscreen();
    } catch (error) {
      this.worker.terminate();
      throw error;
    }
    this.worker.onmessage = ({ data }: MessageEvent<FromPainter>) => {
      if (data.dropped) events.dropped(data.dropped);
      events.drawn(data.drawn[0], data.drawn[1] - performance.timeOrigin);
    };
    this.worker.onerror = (error) => {
      console.error('Painter worker failed:', error.message);
      events.failed();
    };
    this.post({ canvas: offscreen }, [offscreen]);
  }

  private post(message: ToPainter, transfer: Transferable[] = []) {
    this.worker.postMessage(message, transfer);
  }

  show(frame: VideoFrame) {
    // Handed over, not copied: the frame is the worker's from here.
    this.post({ frame }, [frame as unknown as Transferable]);
  }

  resize(width: number, height: number) {
    this.post({ size: { width, height } });
  }

  clear() {
    this.post({ clear: true });
  }

  close() {
    this.worker.terminate();
  }
}

/** Whether a worker can draw on a canvas handed to it in this web view. */
function workersCanDraw(canvas: HTMLCanvasElement): boolean {
  return (
    typeof Worker === 'function' &&
    typeof OffscreenCanvas === 'function' &&
    typeof canvas.transferControlToOffscreen === 'function'
  );
}

export function createPainter(canvas: HTMLCanvasElement, events: PainterEvents, allowWorker = true): Painter {
  if (allowWorker && workersCanDraw(canvas)) {
    try {
      return new WorkerPainter(canvas, events);
    } catch (error) {
      console.error('Painter worker failed:', error);
    }
  }
  return new MainThreadPainter(canvas, events);
}
