// Put before every lever: what several of them do to set up their canvas.

// Sets `canvas` to draw at the size it is shown at (times the device pixel ratio) and pins
// that CSS size, so that the new drawing size does not change the layout.
function drawAtShownSize(canvas, shown = canvas.getBoundingClientRect()) {
  canvas.style.width = `${shown.width}px`;
  canvas.style.height = `${shown.height}px`;
  canvas.width = Math.round(shown.width * devicePixelRatio);
  canvas.height = Math.round(shown.height * devicePixelRatio);
}

// The page's canvas keeps the context it was first asked for, so a lever that needs another
// context or a worker draws on a canvas laid over the picture, at the shown size.
function overlayCanvas() {
  const page = document.querySelector('[data-testid=mirror-canvas]');
  const shown = page.getBoundingClientRect();
  const canvas = document.createElement('canvas');
  drawAtShownSize(canvas, shown);
  Object.assign(canvas.style, {
    position: 'fixed', left: `${shown.left}px`, top: `${shown.top}px`, pointerEvents: 'none',
  });
  document.body.appendChild(canvas);
  return { page, canvas };
}
