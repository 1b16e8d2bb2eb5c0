// Lever: an opaque 2D canvas ({alpha: false}), which the page need not blend. A canvas keeps
// the context it was first asked for, so the frames go to a new one laid over the picture,
// at the shown size like canvas_size.js (compare the two).
const page = document.querySelector('[data-testid=mirror-canvas]');
const shown = page.getBoundingClientRect();
const canvas = document.createElement('canvas');
canvas.width = Math.round(shown.width * devicePixelRatio);
canvas.height = Math.round(shown.height * devicePixelRatio);
Object.assign(canvas.style, {
  position: 'fixed', left: `${shown.left}px`, top: `${shown.top}px`,
  width: `${shown.width}px`, height: `${shown.height}px`, pointerEvents: 'none',
});
document.body.appendChild(canvas);
const context = canvas.getContext('2d', { alpha: false });
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
  if (this.canvas !== page) return draw.call(this, image, ...rest);
  draw.call(context, image, 0, 0, canvas.width, canvas.height);
  if (window.__bench_draws) window.__bench_draws.push([image.timestamp, performance.timeOrigin + performance.now()]);
};
return [canvas.width, canvas.height];
