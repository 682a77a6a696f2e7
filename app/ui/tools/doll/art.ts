// The paper doll's generated art: face templates and every hair style.
import type {DollArt, HairArt, PerView} from "../../src/doll/art_types";
import {faceTemplate} from "./faces";
import {drawStyle, STYLES} from "./hair";

export function generateDollArt(): DollArt {
  const hair: Record<string, HairArt> = {};
  const tones: Record<string, PerView<string[]>> = {};
  for (const style of STYLES) {
    const drawn = drawStyle(style);
    hair[style.name] = drawn.art;
    tones[style.name] = drawn.tones;
  }
  return {faces: {front: faceTemplate("front"), side: faceTemplate("side"), back: faceTemplate("back")}, tones, hair};
}

export function dollArtModule(art: DollArt): string {
  return `// Written by app/ui/tools/gen-doll-art.ts at build time.\nexport default ${JSON.stringify(art)};\n`;
}
