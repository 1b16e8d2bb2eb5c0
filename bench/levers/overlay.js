// Put before every lever. The page's canvas keeps the context it was first asked for, so a
// lever that needs another context or a worker draws on a canvas laid over the picture, at the
// size it is shown (times the device pixel ratio, as canvas_size.js draws).
function overlayCanvas() {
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
  return { page, canvas };
}
