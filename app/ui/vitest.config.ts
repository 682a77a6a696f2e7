import {defineConfig} from "vitest/config";

// The unit suite: models and the bridge in node, DOM code in jsdom (marked per
// file). The build tree holds the cache, so the source tree stays clean.
export default defineConfig({
  // The build draws the doll art, the role icons, the decor data and the
  // instrument pictures into the build tree; here they are drawn in-process.
  resolve: {
    alias: {
      "@tovalune/doll-art": new URL("./tests/support/doll_art.ts", import.meta.url).pathname,
      "@tovalune/role-icons": new URL("./tests/support/role_icons.ts", import.meta.url).pathname,
      "@tovalune/decor-data": new URL("./tests/support/decor_data.ts", import.meta.url).pathname,
      "@tovalune/instrument-art": new URL("./tests/support/instrument_art.ts", import.meta.url).pathname,
    },
  },
  cacheDir: process.env.PAGE_BUILD_DIR ? `${process.env.PAGE_BUILD_DIR}/vite-cache` : "node_modules/.vite",
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    pool: "threads",
    setupFiles: ["tests/support/no_fake_failures.ts"],
    // A safety net, not a measure: the generators and the font check take a
    // second or two alone, several times that on two loaded cores.
    testTimeout: 30_000,
  },
});
