// Writes the doll art module (face templates, hair pictures and tone art)
// into the build tree, where the bundle imports it as "@tovalune/doll-art".
import {renameSync, writeFileSync} from "node:fs";
import {dollArtModule, generateDollArt} from "./doll/art";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-doll-art <doll_art.js>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, dollArtModule(generateDollArt()));
renameSync(temp, output);
