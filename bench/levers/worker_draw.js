// Lever: the newest frame drawn by a worker on an OffscreenCanvas, off the page's main thread
// (which also takes the channel's messages); drawn over the picture at the shown size (compare
// with canvas_size.js).
const { page, canvas } = overlayCanvas();
const offscreen = canvas.transferControlToOffscreen();
const source = `
  let context = null, pending = null, asked = false;
  const refresh = self.requestAnimationFrame ? (f) => requestAnimationFrame(f) : (f) => setTimeout(f, 0);
  const draw = () => {
    asked = false;
    const frame = pending;
    pending = null;
    if (!frame) return;
    context.drawImage(frame, 0, 0, context.canvas.width, context.canvas.height);
    postMessage([frame.timestamp, performance.timeOrigin + performance.now()]);
    frame.close();
  };
  onmessage = ({ data }) => {
    if (data.canvas) { context = data.canvas.getContext('2d'); return; }
    pending?.close();
    pending = data.frame;
    if (!asked) { asked = true; refresh(draw); }
  };`;
const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
worker.postMessage({ canvas: offscreen }, [offscreen]);
worker.onmessage = ({ data }) => window.__bench_draws && window.__bench_draws.push(data);
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
  if (this.canvas !== page) return draw.call(this, image, ...rest);
  // The page closes its frame once drawn; the worker gets a reference of its own.
  const frame = image.clone();
  worker.postMessage({ frame }, [frame]);
};
return [canvas.width, canvas.height];
