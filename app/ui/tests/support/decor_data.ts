// The decor data for the unit suite: drawn in-process by the generator that
// the build runs.
import {generateDecor} from "../../tools/furniture/records";

export default generateDecor();
