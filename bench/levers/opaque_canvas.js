// Lever: an opaque 2D canvas ({alpha: false}), which the page need not blend; drawn over the
// picture at the shown size (compare with canvas_size.js).
const { page, canvas } = overlayCanvas();
const context = canvas.getContext('2d', { alpha: false });
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
  if (this.canvas !== page) return draw.call(this, image, ...rest);
  draw.call(context, image, 0, 0, canvas.width, canvas.height);
  if (window.__bench_draws) window.__bench_draws.push([image.timestamp, performance.timeOrigin + performance.now()]);
};
return [canvas.width, canvas.height];
