// The preparation scene's area: the opening sound (unlocked inside the
// member's click), the scene's start in the open dialog's scene area with the
// invite box, its frames and its end, and the scene's two buttons.
import type {Deps, PrepScene, PrepSceneInfo} from "../areas";
import {createH} from "../core/dom";
import {hideBanner} from "../core/banner";
import {catalogue} from "../gfx/catalogue";
import {browserAudio, openingSound, type AudioContextLike, type OpeningSound} from "./opening_sound";
import {roomPrepScene, type RoomPrepScene} from "./prep_view";

export const COPY_LOG_TAG = "複製邀請碼";
export const COPIED = "已複製";
export const COPY = "複製";
export const COPIED_MS = 1500;
export const SCENE_TITLE = "正在布置練團室";
export const FORM_TITLE = "開房";

export function soundLabel(on: boolean): string {
  return on ? "♪ 音效：開" : "♪ 音效：關";
}

export interface PrepSceneOptions {
  makeAudio?: () => AudioContextLike | null;
  /** The notes' glyphs and offsets. */
  random?: () => number;
}

export interface PrepSceneArea extends PrepScene {
  readonly sound: OpeningSound;
  /** The scene under way (tests). */
  scene(): RoomPrepScene | null;
}

export function createPrepScene(deps: Deps, options: PrepSceneOptions = {}): PrepSceneArea {
  const doc = deps.win.document;
  const h = createH(doc);
  const sound = openingSound({
    clock: deps.clock,
    storage: deps.storage,
    log: (tag, error) => deps.bridge.logError(tag, error),
    makeContext: options.makeAudio ?? browserAudio(deps.win),
  });
  let scene: RoomPrepScene | null = null;
  let area: HTMLElement | null = null;
  let box: HTMLElement | null = null;

  function inviteBox(info: PrepSceneInfo, code: string): HTMLElement {
    if (info.public) {
      return h(
        "div",
        {class: "prep-invite prep-invite-public"},
        h("span", {class: "prep-invite-label"}, "公開房"),
        h("strong", {class: "prep-invite-name"}, info.name),
        h("p", {class: "prep-invite-hint"}, "不用邀請碼，練團室好了之後", h("br"), "團員在練團街就找得到這間，先叫他們上線吧"),
      );
    }
    return h(
      "div",
      {class: "prep-invite prep-invite-private"},
      h("span", {class: "prep-invite-label"}, "邀請碼"),
      h("strong", {class: "prep-invite-code"}, code),
      h("button", {type: "button", class: "hl-button prep-copy", "data-hall": "copy-code", "data-code": code}, COPY),
      h("p", {class: "prep-invite-hint"}, "先把邀請碼丟給團員，", h("br"), "練團室好了大家一起進"),
    );
  }

  // The mode shows in `data-mode` for the style and in `hidden` for the arrows, which skip hidden buttons.
  function setMode(into: HTMLElement, scene: boolean): void {
    into.dataset.mode = scene ? "scene" : "form";
    for (const el of into.querySelectorAll<HTMLElement>(".hall-open-form, .hall-open-foot, .hall-dialog-subtitle")) el.hidden = scene;
    for (const el of into.querySelectorAll<HTMLElement>(".hall-open-scene, .prep-sound")) el.hidden = !scene;
    const title = into.querySelector<HTMLElement>(".hall-dialog-title");
    if (title) title.textContent = scene ? SCENE_TITLE : FORM_TITLE;
  }

  function showSoundLabel(): void {
    for (const b of box?.querySelectorAll<HTMLElement>('[data-hall="toggle-sound"]') ?? []) b.textContent = soundLabel(sound.on);
  }

  function startScene(into: HTMLElement, info: PrepSceneInfo, code: string): void {
    endScene();
    box = into;
    area = into.querySelector<HTMLElement>(".hall-open-scene");
    if (area === null) return;
    hideBanner(doc);
    setMode(into, true);
    const canvas = h("canvas", {class: "prep-canvas pixel-art", width: 512, height: 320, "aria-hidden": "true"}) as HTMLCanvasElement;
    const steps = h("ol", {class: "prep-steps"});
    const fill = h("div", {class: "prep-progress-fill"});
    const estimate = h("p", {class: "prep-eta", role: "status"});
    area.replaceChildren(
      h("div", {class: "prep-stage"}, canvas, steps, h("div", {class: "prep-progress"}, fill), estimate),
      inviteBox(info, code),
      h("div", {class: "prep-foot"}, h("button", {type: "button", class: "hl-button prep-cancel", "data-hall": "cancel-open"}, "取消開房")),
    );
    showSoundLabel();
    scene = roomPrepScene(canvas, info.theme, info.layout, deps.area("look").currentLook(), info.public, sound, catalogue(), {
      steps,
      fill,
      estimate,
      dolls: deps.area("dolls"),
      random: options.random,
    });
    sound.start();
  }

  function endScene(): void {
    scene?.stop();
    scene = null;
    sound.stop();
    if (box) setMode(box, false);
    area?.replaceChildren();
    area = null;
  }

  async function copyCode(target: HTMLElement): Promise<void> {
    const code = target.dataset.code ?? "";
    try {
      if (deps.bridge.native) await deps.bridge.copyText(code);
      else await deps.win.navigator.clipboard.writeText(code);
    } catch (e) {
      deps.bridge.logError(COPY_LOG_TAG, e);
      return;
    }
    target.textContent = COPIED;
    deps.clock.setTimeout(() => (target.textContent = COPY), COPIED_MS);
  }

  return {
    sound,
    scene: () => scene,
    unlockOpeningSound: () => sound.unlock(),
    setPrepScene: (info) => deps.area("hallDialogs").rememberScene(info, true),
    startScene,
    drawScene: (seconds) => void scene?.draw(seconds),
    endScene,
    sceneRunning: () => scene !== null,
    action(name, target) {
      if (name === "copy-code") void copyCode(target);
      else if (name === "toggle-sound") {
        sound.toggle();
        showSoundLabel();
      }
    },
  };
}
