import { defineConfig } from 'vitest/config';

// Relative references throughout, so the page works from the custom scheme, any static
// server or a folder. The service worker, manifest and icon keep fixed names.
export default defineConfig({
  base: './',
  publicDir: 'assets/static',
  build: {
    target: 'es2022',
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
