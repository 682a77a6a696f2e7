import {existsSync} from "node:fs";

export const CHROMIUM = process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium";

/** Why chromium cannot run here, or null. */
export function chromiumMissing(): string | null {
  return existsSync(CHROMIUM) ? null : `no chromium at ${CHROMIUM} (scripts/setup installs Debian's)`;
}

// No traffic of its own (updates, sync, field trials); root has no sandbox.
export function chromiumArgs(): string[] {
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync",
    "--disable-field-trial-config", "--disable-default-apps"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return args;
}
