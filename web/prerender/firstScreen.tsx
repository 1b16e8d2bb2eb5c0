// Runs in Node at build time: the page's first screen as HTML, put into index.html so that the
// window shows it as soon as the document and its style sheet are in, before the script has
// run. The script then renders the same screen over it (createRoot replaces what it finds).
// Test ids are left out, so nothing can mistake this copy for the live page.
import { renderToString } from 'react-dom/server';
import App from '../src/App';

export function renderFirstScreen(): string {
  return renderToString(<App />).replace(/ data-testid="[^"]*"/g, '');
}
