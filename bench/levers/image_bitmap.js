// Lever: each frame turned into an ImageBitmap of the shown size first (createImageBitmap
// with resizeWidth/resizeHeight, which may convert and scale in one step) and then drawn, in
// place of drawImage of the frame itself. At the shown size, like canvas_size.js.
const canvas = document.querySelector('[data-testid=mirror-canvas]');
drawAtShownSize(canvas);
const draw = CanvasRenderingContext2D.prototype.drawImage;
let busy = false;
CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
  if (this.canvas !== canvas || !(image instanceof VideoFrame)) return draw.call(this, image, ...rest);
  if (busy) return;  // the newest frame wins; one conversion at a time
  busy = true;
  const context = this;
  const timestamp = image.timestamp;
  createImageBitmap(image, { resizeWidth: canvas.width, resizeHeight: canvas.height, resizeQuality: 'low' })
    .then((bitmap) => {
      draw.call(context, bitmap, 0, 0);
      bitmap.close();
      if (window.__bench_draws) window.__bench_draws.push([timestamp, performance.timeOrigin + performance.now()]);
    })
    .finally(() => { busy = false; });
};
return [canvas.width, canvas.height];
