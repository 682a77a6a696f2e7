// The program's decor data as the build generated it: import this where the
// catalogue is built for real; tests hand buildCatalogue their own.
import decor from "@tovalune/decor-data";

export const DECOR = decor;
