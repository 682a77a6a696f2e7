// Draws the character packs' sprite sheets into the build tree, reading each
// pack's manifest as the one source of its geometry.
import {mkdirSync, readFileSync, renameSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {builtInPacks} from "../src/packs/packs";
import type {CharacterManifest} from "../src/packs/manifest";
import {drawSheet} from "./characters/figures";
import {encodePng} from "./png";

const [source, output] = process.argv.slice(2);
if (!source || !output) {
  console.error("usage: gen-character-sheets <assets/characters> <output folder>");
  process.exit(2);
}
for (const id of builtInPacks) {
  const manifest = JSON.parse(readFileSync(join(source, id, "manifest.json"), "utf8")) as CharacterManifest;
  const folder = join(output, id);
  mkdirSync(folder, {recursive: true});
  const file = join(folder, manifest.image);
  writeFileSync(`${file}.tmp`, encodePng(drawSheet(manifest)));
  renameSync(`${file}.tmp`, file);
}
