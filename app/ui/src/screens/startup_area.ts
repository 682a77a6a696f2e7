import type {Deps, Startup} from "../areas";
import {game, gameContext, loadFont} from "../gfx/text";
import {setSprite} from "../gfx/sprites";
import {buildBaseSprites} from "../gfx/state_sprites";
import {FALLBACK_COLOUR, FALLBACK_FONT, loadImage, startPage, type StartupDeps} from "./startup";

// Start-up as the page runs it: the real font, sprites, store and pictures,
// the world frame through its area.

export function createStartup(deps: Deps): Startup {
  const {bridge, clock, store} = deps;
  const win = deps.win as Window & typeof globalThis;
  const scenes = () => deps.area("scenes");
  const images = {
    clock,
    create: () => new win.Image(),
    store: (key: string, image: unknown) => setSprite(key, image as HTMLImageElement),
  };
  const run: StartupDeps = {
    clock,
    loadFont: (slow) => loadFont(slow, {clock, bridge}),
    logError: (tag, e) => bridge.logError(tag, e),
    buildBaseSprites: () => buildBaseSprites(),
    connectEngine: () => store.connectEngine(),
    live: () => store.live,
    afterHandshake: () => deps.area("roomEntry").afterHandshake(),
    buildSceneTable: () => scenes().buildSceneTable(),
    loadImage: (key, url) => loadImage(images, key, url),
    storeSceneTable: (table) => scenes().storeSceneTable(table),
    dismissNotice: () => scenes().dismissNotice(),
    switchScene: (name) => scenes().switchScene(name),
    refreshHeader: () => deps.area("header").refreshHeader(),
    fitCanvas: () => scenes().fitCanvas(),
    startFrameLoop: (now) => scenes().startFrameLoop(now),
    boot: () => deps.area("boot").start,
    paintFallback: (text) => {
      if (game === null || gameContext === null) return;
      const scale = scenes().displayScale();
      gameContext.setTransform(scale, 0, 0, scale, 0, 0);
      gameContext.fillStyle = FALLBACK_COLOUR;
      gameContext.font = FALLBACK_FONT;
      gameContext.fillText(text, 20, 40);
    },
    watchdogFail: (step, message) => {
      try {
        (win as {__tvBoot?: {fail?(step: string, error: string): void}}).__tvBoot?.fail?.(step, message);
      } catch {
        // The boot page's watchdog still ends the wait on its own.
      }
    },
    console: win.console,
  };
  return {
    startPage() {
      const go = (): void => {
        // The screens first: the login poll starts with the page, and a
        // failure of start-up needs the failure box.
        try {
          deps.area("boot");
        } catch (e) {
          bridge.logError("啟動畫面", e);
        }
        void startPage(run);
      };
      const state = win.document.readyState;
      if (state === "loading" || state === "interactive") win.document.addEventListener("DOMContentLoaded", go, {once: true});
      else go();
    },
  };
}
