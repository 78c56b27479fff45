import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Unit tests: the page's pure logic, in Node without a browser.
export default defineConfig({
  plugins: [react()],
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
