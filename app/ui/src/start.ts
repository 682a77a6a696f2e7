import type {Deps} from "./areas";
import {createPage} from "./page";

// A WebKitGTK too old for the page has its own screen from the boot page; the
// script then does nothing at all.
export function start(win: Window & typeof globalThis): Deps | null {
  if ((win as {__tvBootBlocked?: boolean}).__tvBootBlocked) return null;
  const deps = createPage({win});
  deps.area("startup").startPage();
  return deps;
}
