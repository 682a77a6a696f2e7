// The instrument pictures for the unit suite: drawn in-process by the
// generator that the build runs.
import {instrumentArt} from "../../tools/instruments/module";

export default instrumentArt();
