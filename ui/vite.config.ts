// Build of the main window's page: fixed output names, no inline scripts, assets under /assets.
import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page is served under a strict content-security policy: no inline polyfill script.
    modulePreload: { polyfill: false },
    // Keep every asset a file of its own; nothing inlined as a data: URL.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // The desktop shell embeds exactly these names.
        entryFileNames: 'assets/index-Bi310LIb.js',
        chunkFileNames: 'assets/index-Bi310LIb.js',
        // Fonts keep their own names (one file per face and script), the stylesheet its fixed one.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.woff2')) ? 'assets/[name][extname]' : 'assets/index-CCgmcvU-.css',
      },
    },
  },
  server: { port: 5173, strictPort: true },
});
