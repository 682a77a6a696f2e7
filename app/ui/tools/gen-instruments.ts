// Writes the instrument art module (the five instrument pictures as PNG data)
// into the build tree, where the bundle imports it as "@tovalune/instrument-art".
import {renameSync, writeFileSync} from "node:fs";
import {instrumentArtModule} from "./instruments/module";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-instruments <instrument_art.js>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, instrumentArtModule());
renameSync(temp, output);
