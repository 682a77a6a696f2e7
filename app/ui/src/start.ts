import type {Deps} from "./areas";
import {createPage} from "./page";

// A WebKitGTK too old for the page has its own screen from the boot page; the
// script then does nothing at all.
export function start(win: Window & typeof globalThis): Deps | null {
  if ((win as {__tvBootBlocked?: boolean}).__tvBootBlocked) return null;
  bindReload(win);
  const deps = createPage({win});
  deps.area("startup").startPage();
  return deps;
}

// Nothing else binds a reload key, and the failure screens tell the member to
// press Ctrl+R: bound first, so it works whatever start-up did.
export function bindReload(win: Window): void {
  win.addEventListener("keydown", (event) => {
    const ctrlR = event.ctrlKey && !event.altKey && !event.metaKey && (event.key === "r" || event.key === "R");
    if (!ctrlR && event.key !== "F5") return;
    event.preventDefault();
    win.location.reload();
  });
}
