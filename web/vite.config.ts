import { runnerImport, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Rendered in Node during a production build (prerender/): the component library's styles,
// instead of generating them on the page's first render, and the first screen's HTML, so the
// window shows the page before its script has run. Neither exists outside a production build.
function prerender(): Plugin {
  const id = 'virtual:antd-styles.css';
  const resolved = '/__antd-styles.css';
  let production = false;
  let loaded: Promise<typeof import('./prerender')> | undefined;
  const rendered = () => {
    const entry = decodeURIComponent(new URL('./prerender/index.ts', import.meta.url).pathname);
    loaded ??= runnerImport<typeof import('./prerender')>(entry, {
      configFile: false,
      logLevel: 'error',
      mode: 'production',
    }).then((r) => r.module);
    return loaded;
  };
  return {
    name: 'quorvel-prerender',
    configResolved(config) {
      production = config.command === 'build';
    },
    resolveId: (source) => (source === id ? resolved : undefined),
    async load(source) {
      if (source !== resolved) return undefined;
      return production ? (await rendered()).extractAntdStyles() : '';
    },
    async transformIndexHtml(html) {
      if (!production) return html;
      const root = '<div id="root"></div>';
      if (!html.includes(root)) throw new Error(`index.html has no ${root}`);
      return html.replace(root, `<div id="root">${(await rendered()).renderFirstScreen()}</div>`);
    },
  };
}

// The host serves the bundle from its own scheme, so every asset URL must be relative.
export default defineConfig({
  base: './',
  plugins: [react(), prerender()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The first script carries the component library whole, on purpose.
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // Whole-page tests render antd in jsdom; leave room for a busy machine.
    testTimeout: 30_000,
  },
});
