// The page's one set of dolls, on canvases, with the art the build drew.
import art from "@tovalune/doll-art";
import {rasterCanvas} from "../gfx/canvas";
import {DollModel} from "./compose";
import {Dolls} from "./figure";

let dolls: Dolls<HTMLCanvasElement> | null = null;

export function pageDolls(doc: Document = document): Dolls<HTMLCanvasElement> {
  dolls ??= new Dolls(new DollModel(art), (raster) => rasterCanvas(raster, doc));
  return dolls;
}
