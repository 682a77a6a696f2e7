// Writes the shipped script's size raw and as the build stores it (Brotli,
// best quality), for the benchmark figures.
import {readFileSync, writeFileSync} from "node:fs";
import {brotliCompressSync, constants} from "node:zlib";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: page_sizes <app.min.js> <sizes.json>");
  process.exit(2);
}
const raw = readFileSync(input);
const brotli = brotliCompressSync(raw, {params: {[constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length}});
writeFileSync(output, `${JSON.stringify({file: input, raw: raw.length, brotli: brotli.length})}\n`);
