import {defineConfig} from "vitest/config";

// The browser suite: the embedded page in Debian's chromium (one per run).
export default defineConfig({
  cacheDir: process.env.PAGE_BUILD_DIR ? `${process.env.PAGE_BUILD_DIR}/vite-cache` : "node_modules/.vite",
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/global_setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
