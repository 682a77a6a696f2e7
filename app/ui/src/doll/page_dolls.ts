// The page's one set of dolls, on canvases, with the art the build drew; a
// look naming a ready character pack is drawn as the pack's figure.
import art from "@tovalune/doll-art";
import {rasterCanvas} from "../gfx/canvas";
import {pagePacks} from "../packs/page_packs";
import {DollModel} from "./compose";
import {Dolls} from "./figure";

let dolls: Dolls<HTMLCanvasElement> | null = null;

export function pageDolls(doc: Document = document): Dolls<HTMLCanvasElement> {
  if (dolls === null) {
    const packs = pagePacks(doc);
    dolls = new Dolls(new DollModel(art), (raster) => rasterCanvas(raster, doc), {
      bodyHeight: (id) => packs.packBodyHeight(id),
      figure: (id, direction, pose) => packs.packFigure(id, direction, pose),
    });
  }
  return dolls;
}
