// Draws the mirrored picture on the canvas the page handed over: the newest frame once per
// display refresh, off the page's main thread (which also takes the stream's messages and
// feeds the decoder). See painter.ts for the messages.

interface WorkerScope {
  onmessage: ((event: MessageEvent<ToPainter>) => void) | null;
  postMessage(message: FromPainter): void;
  requestAnimationFrame?: (callback: () => void) => number;
}

export type ToPainter =
  | { canvas: OffscreenCanvas }
  | { size: { width: number; height: number } }
  | { frame: VideoFrame }
  | { clear: true };

/** A frame drawn: its time stamp and the wall-clock time, and the frames superseded before it. */
export type FromPainter = { drawn: [number, number]; dropped: number };

const scope = self as unknown as WorkerScope;
let context: OffscreenCanvasRenderingContext2D | null = null;
let pending: VideoFrame | null = null;
let dropped = 0;
let asked = false;

const nextRefresh = (callback: () => void) =>
  scope.requestAnimationFrame ? scope.requestAnimationFrame(callback) : setTimeout(callback, 0);

function draw() {
  asked = false;
  const frame = pending;
  pending = null;
  if (!frame) return;
  try {
    if (context) {
      context.drawImage(frame, 0, 0, context.canvas.width, context.canvas.height);
      scope.postMessage({ drawn: [frame.timestamp, performance.timeOrigin + performance.now()], dropped });
      dropped = 0;
    }
  } finally {
    frame.close();
  }
}

scope.onmessage = ({ data }) => {
  if ('frame' in data) {
    if (pending) {
      pending.close();
      dropped += 1;
    }
    pending = data.frame;
    if (!asked) {
      asked = true;
      nextRefresh(draw);
    }
  } else if ('size' in data) {
    if (context && (context.canvas.width !== data.size.width || context.canvas.height !== data.size.height)) {
      context.canvas.width = data.size.width;
      context.canvas.height = data.size.height;
    }
  } else if ('canvas' in data) {
    context = data.canvas.getContext('2d');
  } else {
    pending?.close();
    pending = null;
  }
};
