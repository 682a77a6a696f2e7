import {pngDataUri} from "../png";
import {PAINTERS} from "./paint";

/** Picture key → PNG data URI, for every instrument picture. */
export function instrumentArt(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, paint] of Object.entries(PAINTERS)) out[key] = pngDataUri(paint());
  return out;
}

export function instrumentArtModule(): string {
  return `// Written by app/ui/tools/gen-instruments.ts at build time.\nexport default ${JSON.stringify(instrumentArt())};\n`;
}
