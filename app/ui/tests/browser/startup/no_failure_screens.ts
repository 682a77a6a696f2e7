// The page as shipped but without the failure screens' module (its area
// cannot be made): what start-up falls back on when even the failure box is
// out of reach. Never shipped.
import {AREAS} from "../../../src/areas";
import {createPage} from "../../../src/page";
import {bindReload} from "../../../src/start";

bindReload(window);
const deps = createPage({
  win: window,
  factories: {
    ...AREAS,
    boot: () => {
      throw new Error("the failure screens' module did not load");
    },
  },
});
deps.area("startup").startPage();
