// The entry: only the style sheets, then the page's script once the window shows the first
// screen. A production build puts that screen's HTML into index.html, and the web view paints
// nothing before the document's load event, which every script in the document delays; the
// page's script arrives after that paint instead and renders the same screen over it.
//
// The library's pre-rendered styles come first: the page's own rules win over them, as they
// did over the styles the library used to insert at the top of the head.
import 'virtual:antd-styles.css';
import './styles.css';

let started = false;
function start() {
  if (started) return;
  started = true;
  void import('./start');
}

window.addEventListener('load', () => {
  requestAnimationFrame(() => setTimeout(start));
  // A window that is not drawn yet gets no animation frames; do not wait for one.
  setTimeout(start, 200);
});
