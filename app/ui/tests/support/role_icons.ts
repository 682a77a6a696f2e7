// The role icons for the unit suite: drawn in-process by the generator that
// the build runs.
import {generateRoleIcons} from "../../tools/role_icons/art";

export default generateRoleIcons();
