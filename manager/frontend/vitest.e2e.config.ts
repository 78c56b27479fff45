import { defineConfig } from 'vitest/config';

// End-to-end tests: the production build in Debian's Chromium. Files run one
// after another, each with one browser, so a small CI machine is not crowded.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
