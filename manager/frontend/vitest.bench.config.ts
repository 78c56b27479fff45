import { defineConfig } from 'vitest/config';

// Measurements of the production build in Debian's Chromium; run by hand
// (`npm run bench`), never part of the test runs.
export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 60_000,
  },
});
