import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The desktop application embeds whatever this build writes; its own build
// passes `--outDir` to write into its build tree. Pages are served from the
// application's custom-scheme origin, so every URL is root-absolute or
// relative and nothing is fetched from elsewhere.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Inlined assets would hide the font from the asset table's listing.
    assetsInlineLimit: 0,
    // The code editor (added later) is a large chunk of its own, loaded
    // lazily, so only the entry script is held to a small size.
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        // The one web font keeps a fixed name of its own.
        assetFileNames: (asset) =>
          asset.names.some((name) => name === 'open-sans-latin-wght-normal.woff2')
            ? 'fonts/OpenSans-Variable.woff2'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  // The editor's web workers are ES modules like the rest of the page.
  worker: { format: 'es' },
});
