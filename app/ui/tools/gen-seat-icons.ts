// Writes the entry dialog's GM and front-of-house seat icons into the page's
// source: `gen-seat-icons src/hall/seat_icons_data.ts` after changing the art
// (the unit suite holds the kept module to what the art draws).
import {renameSync, writeFileSync} from "node:fs";
import {generateSeatIcons, seatIconsModule} from "./seat_icons/art";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-seat-icons <seat_icons_data.ts>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, seatIconsModule(generateSeatIcons()));
renameSync(temp, output);
