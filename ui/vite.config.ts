import { defineConfig } from 'vitest/config';

// The product's web site, a build setting (CMake's QV_WEBSITE, passed in the environment).
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};

// Relative references throughout, so the page works from the custom scheme, any static
// server or a folder. The service worker, manifest and icon keep fixed names.
export default defineConfig({
  base: './',
  define: { __QV_WEBSITE__: JSON.stringify(env['QV_WEBSITE'] ?? '') },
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
    // Many cases import the module they test inside the case, and its first transform on a
    // small machine busy with the browser tests beside can alone outlast the default 5 s.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
