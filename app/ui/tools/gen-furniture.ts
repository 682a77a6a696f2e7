// Writes the decor data module (the furniture records with their pictures)
// into the build tree, where the bundle imports it as "@tovalune/decor-data".
import {renameSync, writeFileSync} from "node:fs";
import {decorModule, generateDecor} from "./furniture/records";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-furniture <decor_data.js>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, decorModule(generateDecor()));
renameSync(temp, output);
