import {createPage} from "./page";

// A WebKitGTK too old for the page has its own screen from the boot page; the
// script then does nothing at all.
if (!(window as {__tvBootBlocked?: boolean}).__tvBootBlocked) {
  createPage({win: window}).area("startup").startPage();
}
