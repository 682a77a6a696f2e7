import {walkDirection} from "./keys";
import type {World} from "./world";

// The page-wide guards: what the window does with presses, keys, the
// context menu, dropped files and a lost focus before any screen sees them.

export interface GuardHooks {
  interact(): void;
  /** A text selection lies inside the room chat's lines (copying from there keeps its menu). */
  chatSelection(): boolean;
  /** A dropped file's path for the backing-track loader. */
  loadDropped(path: string): void;
  onFileDrop(callback: (path: string) => void): unknown;
}

function editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.isContentEditable || el.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']") !== null;
}

function field(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return editable(target) || el.closest("button") !== null;
}

/** Installs the five guards on the window and the world canvas; returns their removal. */
export function installGuards(win: Window, canvas: HTMLElement, world: World, hooks: GuardHooks): () => void {
  const removers: Array<() => void> = [];
  const on = <K extends keyof WindowEventMap>(target: EventTarget, type: K, listener: (event: WindowEventMap[K]) => void, capture = false): void => {
    target.addEventListener(type, listener as EventListener, capture);
    removers.push(() => target.removeEventListener(type, listener as EventListener, capture));
  };
  // A press that dismisses the notice is used up, and so is the click it ends in.
  let swallowClick = false;
  on(canvas, "mousedown", (event) => {
    if (world.notice === null) return;
    world.clearNotice();
    swallowClick = true;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
  on(win, "click", (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
  on(win, "keydown", (event) => {
    if (event.key === "Backspace" && !editable(event.target)) event.preventDefault();
    if (field(event.target)) return;
    if (walkDirection(event.code) !== null) {
      world.keyDown(event);
      return;
    }
    if (event.code === "Space" && !event.isComposing) {
      event.preventDefault();
      if (!event.repeat) hooks.interact();
    }
  });
  on(win, "keyup", (event) => world.keyUp(event.code));
  on(win, "contextmenu", (event) => {
    if (editable(event.target) || hooks.chatSelection()) return;
    event.preventDefault();
  });
  on(win, "dragover", (event) => event.preventDefault());
  on(win, "drop", (event) => event.preventDefault());
  hooks.onFileDrop((path) => hooks.loadDropped(path));
  on(win, "blur", () => world.clearInput());
  return () => {
    for (const remove of removers) remove();
  };
}
