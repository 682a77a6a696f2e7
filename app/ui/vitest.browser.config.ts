import {defineConfig} from "vitest/config";

// The browser suite: the embedded page in Debian's chromium (one per run).
export default defineConfig({
  cacheDir: process.env.PAGE_BUILD_DIR ? `${process.env.PAGE_BUILD_DIR}/vite-cache` : "node_modules/.vite",
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/global_setup.ts"],
    // The one chromium serves every file: more than three files at once only
    // queue behind each other's frames on a machine the rest of the suite
    // also keeps busy, and a queued frame is a test's time running out.
    maxWorkers: 3,
    minWorkers: 1,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
