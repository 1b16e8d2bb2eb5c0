import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The host serves the bundle from its own scheme, so every asset URL must be relative.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One file per kind keeps the embedded asset table small and predictable.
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
