// Lever: the mirroring canvas drawn at the size it is shown (times the device pixel ratio)
// instead of the stream's size. Run in a page that draws at the stream's size.
const canvas = document.querySelector('[data-testid=mirror-canvas]');
drawAtShownSize(canvas);
return [canvas.width, canvas.height];
