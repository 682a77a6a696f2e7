// Writes the role icons module (PNG data by instrument key) into the build
// tree, where the bundle imports it as "@tovalune/role-icons".
import {renameSync, writeFileSync} from "node:fs";
import {generateRoleIcons, roleIconsModule} from "./role_icons/art";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen-role-icons <role_icons.js>");
  process.exit(2);
}
const temp = `${output}.tmp`;
writeFileSync(temp, roleIconsModule(generateRoleIcons()));
renameSync(temp, output);
