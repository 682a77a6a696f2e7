// The role icons for the unit suite: drawn in-process by the generator that
// the build runs.
import {generateNetworkIcons, generateRoleIcons, MIC_ICON_ROWS} from "../../tools/role_icons/art";

export default generateRoleIcons();
export const network = generateNetworkIcons();
export const mic = MIC_ICON_ROWS;
