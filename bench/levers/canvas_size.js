// Lever: the mirroring canvas drawn at the size it is shown (times the device pixel ratio)
// instead of the stream's size. Run in a page that draws at the stream's size.
const canvas = document.querySelector('[data-testid=mirror-canvas]');
const shown = canvas.getBoundingClientRect();
canvas.style.width = `${shown.width}px`;
canvas.style.height = `${shown.height}px`;
canvas.width = Math.round(shown.width * devicePixelRatio);
canvas.height = Math.round(shown.height * devicePixelRatio);
return [canvas.width, canvas.height];
