// The browser suite's runner for CTest: exit 77 (skipped) with the reason when
// chromium is missing, a failure instead where CI is set; then vitest, and the
// time it took.
import {spawnSync} from "node:child_process";
import {existsSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";

const chromium = process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`page-browser: no chromium at ${chromium} (scripts/setup installs Debian's)`);
  process.exit(process.env.CI ? 1 : 77);
}
const ui = join(dirname(fileURLToPath(import.meta.url)), "../..");
const start = process.hrtime.bigint();
const run = spawnSync(process.execPath,
  [join(ui, "node_modules/vitest/vitest.mjs"), "run", "--config", "vitest.browser.config.ts", "--reporter=dot"],
  {cwd: ui, stdio: "inherit"});
console.log(`page-browser: ${(Number(process.hrtime.bigint() - start) / 1e9).toFixed(1)} s`);
process.exit(run.status ?? 1);
