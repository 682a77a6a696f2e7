// The doll art for the unit suite: drawn in-process by the generator that the
// build runs.
import {generateDollArt} from "../../tools/doll/art";

export default generateDollArt();
