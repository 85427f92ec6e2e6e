import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One module script, one stylesheet, no inline script and no module-preload polyfill (the policy
// allows only the page's own scripts). No preloads for the later chunks' imports either: WebKitGTK
// answers `relList.supports('modulepreload')` with false, so the preload would be a `preload` link
// that a module import cannot use, and every such chunk was fetched twice.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // A unit test here takes well under a second alone, but 5 to 9 s at a load of 50 on 8 cores; the
    // bound is for such a machine (a hang still fails). Tests that do more set their own.
    testTimeout: 30_000,
  },
});
