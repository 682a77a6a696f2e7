// Writes the room's emote sheet into the page's source:
// `gen-emote-sheet src/room/emotes_sheet_data.ts` after changing the art (the
// unit suite holds the kept module to what the art draws).
import {renameSync, writeFileSync} from "node:fs";
import {emoteSheetModule, generateEmoteSheet} from "./emotes/art";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-emote-sheet <emotes_sheet_data.ts>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, emoteSheetModule(generateEmoteSheet()));
renameSync(temp, output);
