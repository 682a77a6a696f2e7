// The open-room dialog: seats, length, who may join, region, theme and an
// optional name, then the engine's room.open, which waits while the service
// prepares the room (the wait line counts the engine's seconds, and Escape or
// "取消" cancels) and, from the engine's first word of the opening, plays the
// preparation scene in place of the form. The audio block is the entry
// dialogs'; the owned items and the personal space are later areas'.
import {placeholder, type Deps, type PrepSceneInfo} from "../areas";
import type {H} from "../core/dom";
import {record, text} from "../core/snapshot";
import {catalogue} from "../gfx/catalogue";
import {scenePreview} from "../gfx/objects";
import {defaultLayout, THEMES} from "../gfx/themes";
import {FIGURE_H} from "../doll/templates";
import {defaultLook} from "../look/look";
import type {DialogFrame, DialogKind} from "./dialogs";
import {
  DEFAULT_THEME_INDEX,
  REGION_STORE_KEY,
  REGIONS,
  ROOM_CHOICES,
  NAME_LIMIT,
  cutName,
  lockedChoice,
  nameLength,
  openArguments,
  openingShown,
  regionIndex,
  setChoice,
  startingTheme,
  summaryText,
  themeUsable,
  tipText,
  waitLine,
  type ChoiceKind,
} from "./open_model";

/** The account's owned items (the people issue's area). */
export interface OwnedItems {
  /** The owned item ids, null while unknown. */
  items(): string[] | null;
  /** Asks the service for the list again. */
  refresh(): void;
}

/** The personal space's theme, its saved layouts and its effect save (the decor issue's area). */
export interface PersonalSpace {
  theme(): string | null;
  savedLayout(theme: string): unknown[] | null;
  /** The effect save under way, else null. */
  effectSaving(): Promise<unknown> | null;
}

export function ownedItemsStandIn(deps: Deps): OwnedItems {
  return placeholder<OwnedItems>("ownedItems", {items: () => null, refresh: () => undefined}, deps);
}

export function personalSpaceStandIn(deps: Deps): PersonalSpace {
  return placeholder<PersonalSpace>("personalSpace", {theme: () => null, savedLayout: () => null, effectSaving: () => null}, deps);
}

const SEAT = 24;

export interface OpenDialog extends DialogKind {
  cancelOpen(): void;
  /** The frame loop's step, every frame; `shown` while this dialog is the one open. True: the scene ran, nothing else this frame. */
  frame(shown: boolean, now: number): boolean;
  rememberScene(info: PrepSceneInfo, fromOwnRoom: boolean): void;
  /** Ends the scene and forgets what it was to show. */
  endScene(): void;
}

export function createOpenDialog(frame: DialogFrame, ownedArea?: OwnedItems, space?: PersonalSpace): OpenDialog {
  const {deps, form} = frame;
  const ownedItems = ownedArea ?? ownedItemsStandIn(deps);
  const personal = space ?? personalSpaceStandIn(deps);
  const roomEntry = () => deps.area("roomEntry");
  const doc = deps.win.document;

  let box: HTMLElement | null = null;
  let nameInput: HTMLInputElement | null = null;
  let goButton: HTMLButtonElement | null = null;
  let waitBox: HTMLElement | null = null;
  let waitText: HTMLElement | null = null;
  let count: HTMLElement | null = null;
  let nameHint: HTMLElement | null = null;
  let summary: HTMLElement | null = null;
  let tip: HTMLElement | null = null;
  const groups = new Map<ChoiceKind, {el: HTMLElement; value: HTMLElement | null; buttons: HTMLButtonElement[]}>();
  let seatsPainted = false;
  let repaintWaiting = false;
  /** The owned items the choices were last painted for. */
  let paintedFor = "";
  let composing = false;
  /** What the preparation scene will show, from the press of "開這間" until the opening ends. */
  let sceneInfo: PrepSceneInfo | null = null;
  /** The scene was started by re-entering the member's own starting room: its end closes the dialog. */
  let sceneFromOwnRoom = false;
  /** The engine's last reported seconds and when it came, the scene's time base. */
  let reported = -1;
  let reportedAt = 0;
  let drawnAt = 0;
  const prep = () => deps.area("prepScene");

  const owned = (): string[] | null => ownedItems.items();
  const usable = (index: number): boolean => {
    const theme = THEMES[index];
    return theme !== undefined && themeUsable(theme, personal.theme(), owned());
  };

  // ---- building ------------------------------------------------------------

  function valueText(kind: ChoiceKind, value: number): string | null {
    switch (kind) {
      case "capacity":
        return `${value} 人房`;
      case "hours":
        return `${value} 小時`;
      case "theme":
        return THEMES[value]?.name ?? "";
      default:
        return null;
    }
  }

  function choiceButton(h: H, kind: ChoiceKind, value: number): HTMLButtonElement {
    const props: Record<string, unknown> = {type: "button", class: `hl-button hall-pick hall-pick-${kind}`, role: "radio", "aria-checked": "false", "data-pick": String(value)};
    let content: Array<Node | string> = [];
    switch (kind) {
      case "capacity":
        props["aria-label"] = value === 1 ? "你" : `${value} 人房`;
        if (lockedChoice(kind, value)) props.disabled = true;
        content = [h("canvas", {class: "hall-seat pixel-art", width: SEAT, height: SEAT, "aria-hidden": "true"}), h("span", {class: "hall-pick-n"}, String(value))];
        break;
      case "hours":
        content = [
          h("span", {class: "hall-pick-n"}, String(value), h("small", null, "h")),
          h("span", {class: "hall-energy", "aria-hidden": "true"}, h("span", {class: "hall-energy-fill", style: {width: `${value * 25}%`}})),
        ];
        break;
      case "public":
        content = [value === 1 ? "公開" : "私人"];
        break;
      case "region":
        content = [REGIONS[value]![1]];
        break;
      case "theme": {
        const theme = THEMES[value]!;
        props.title = theme.description || theme.name;
        content = [h("canvas", {class: "hall-theme-thumb pixel-art", width: 256, height: 160, "aria-hidden": "true"}), h("span", {class: "hall-theme-name"}, theme.name)];
        break;
      }
    }
    return h("button", props, ...content) as HTMLButtonElement;
  }

  function build(h: H, into: HTMLElement): void {
    box = into;
    nameInput = h("input", {
      type: "text",
      class: "hall-open-name",
      placeholder: "週五爵士即興",
      "aria-label": "練團叫什麼名字？(選填)",
      autocomplete: "off",
      spellcheck: "false",
      on: {
        input: () => takeName(),
        compositionstart: () => void (composing = true),
        compositionend: () => {
          composing = false;
          takeName();
        },
      },
    }) as HTMLInputElement;
    count = h("span", {class: "hall-open-count"});
    nameHint = h("p", {class: "hall-open-name-hint"});
    const head = h(
      "div",
      {class: "hall-dialog-head"},
      h("div", null, h("h2", {class: "hall-dialog-title", id: "hall-dialog-open-title"}, "開房"), h("p", {class: "hall-dialog-subtitle"}, "揪好 Jam 咖，一起來練團")),
      h(
        "div",
        {class: "hall-dialog-head-end"},
        h("button", {type: "button", class: "hl-button prep-sound", "data-hall": "toggle-sound", title: "音效", hidden: true}),
        h("button", {type: "button", class: "hall-dialog-x", "data-hall": "close", title: "關閉", "aria-label": "關閉"}, "×"),
      ),
    );
    const nameGroup = h(
      "div",
      {class: "hall-open-group hall-open-name-group"},
      h("div", {class: "hall-choice-head"}, h("span", {class: "hall-choice-title"}, "練團叫什麼名字？"), h("small", {class: "hall-open-optional"}, "選填"), count),
      nameInput,
      nameHint,
    );
    const groupEl = (kind: ChoiceKind): HTMLElement => {
      const group = ROOM_CHOICES.find((g) => g.kind === kind)!;
      const buttons = group.values.map((v) => choiceButton(h, kind, v));
      const value = valueText(kind, group.values[0]!) === null ? null : h("span", {class: "hall-choice-value"});
      const el = h(
        "div",
        {class: `hall-open-group hall-choice hall-choice-${kind}`, "data-group": kind},
        h("div", {class: "hall-choice-head"}, h("span", {class: "hall-choice-title"}, group.title), value, kind === "region" ? h("small", {class: "hall-open-optional"}, "選離團員近的") : null),
        h("div", {class: "hall-choice-buttons", role: "radiogroup", "aria-label": group.title}, ...buttons),
      );
      groups.set(kind, {el, value, buttons});
      return el;
    };
    waitText = h("span", {class: "hall-open-wait-text"});
    waitBox = h("div", {class: "hall-open-wait", hidden: true, role: "status"}, waitText, h("button", {type: "button", class: "hl-button hall-open-cancel", "data-hall": "cancel-open"}, "取消"));
    goButton = h("button", {type: "button", class: "hl-button hall-green hall-open-go", "data-hall": "do-open"}, "＋ 開這間") as HTMLButtonElement;
    summary = h("p", {class: "hall-open-summary"});
    tip = h("p", {class: "hall-open-tip"});
    into.dataset.mode = "form";
    into.append(
      head,
      h("div", {class: "hall-open-scene", hidden: true}),
      h(
        "div",
        {class: "hall-open-form"},
        nameGroup,
        h("div", {class: "hall-open-row"}, groupEl("capacity"), groupEl("hours")),
        h("div", {class: "hall-open-row"}, groupEl("public"), groupEl("region")),
        groupEl("theme"),
        // The audio block (device, latency, meter, instrument, tone, warnings) is the entry dialogs'.
        h("div", {class: "hall-open-audio", "data-placeholder": "entryDialogs"}),
      ),
      h(
        "div",
        {class: "hall-open-foot"},
        summary,
        goButton,
        tip,
        h("p", {class: "hall-dialog-error", role: "alert", hidden: true}),
        waitBox,
        h("p", {class: "hall-dialog-hint"}, "方向鍵移動 · 空白鍵按下 · Enter 開房 · Esc 關閉"),
      ),
    );
  }

  // Cut by characters, never inside one, and never in the middle of a composition.
  function takeName(): void {
    if (!nameInput) return;
    if (!composing && nameLength(nameInput.value) > NAME_LIMIT) nameInput.value = cutName(nameInput.value);
    form.name = composing ? nameInput.value : cutName(nameInput.value);
    render();
  }

  // ---- painting ------------------------------------------------------------

  function paintSeats(): void {
    if (seatsPainted) return;
    seatsPainted = true;
    const dolls = deps.area("dolls");
    for (const button of groups.get("capacity")?.buttons ?? []) {
      const canvas = button.querySelector("canvas");
      const ctx = canvas?.getContext("2d");
      if (!canvas || !ctx) continue;
      const look = defaultLook(`座位${button.dataset.pick}`);
      const figure = dolls.paperDoll(look, "down", "stand", 0);
      // Head and shoulders: the figure's top 24 rows, at the art's own scale (its canvas grows with it).
      const scale = figure.height / FIGURE_H;
      const side = SEAT * scale;
      canvas.width = side;
      canvas.height = side;
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(figure, Math.floor((figure.width - side) / 2), dolls.figureTopRow(look) * scale, side, side, 0, 0, side, side);
    }
  }

  function paintThumbnails(): void {
    const rows = catalogue();
    for (const button of groups.get("theme")?.buttons ?? []) {
      const theme = THEMES[Number(button.dataset.pick)];
      const canvas = button.querySelector("canvas");
      if (!theme || !canvas || !usable(Number(button.dataset.pick))) continue;
      scenePreview(canvas, {theme: theme.id, layout: defaultLayout(theme.id), lit: [], wallLit: true}, rows);
    }
  }

  function repaintChoices(): void {
    if (form.busy) {
      repaintWaiting = true;
      return;
    }
    repaintWaiting = false;
    paintedFor = JSON.stringify(owned());
    paintSeats();
    paintThumbnails();
  }

  // ---- rendering -----------------------------------------------------------

  function ownName(): string {
    const state = frame.snapshot();
    return text(state?.name) || text(record(deps.store.settings)?.name) || "你";
  }

  function render(): void {
    if (!box) return;
    const engine = frame.engine();
    if (owned() !== null && !usable(form.theme)) form.theme = DEFAULT_THEME_INDEX;
    for (const choice of ROOM_CHOICES) {
      const group = groups.get(choice.kind)!;
      const chosen = form[choice.kind];
      for (const button of group.buttons) {
        const value = Number(button.dataset.pick);
        button.hidden = choice.kind === "theme" && !usable(value);
        button.classList.toggle("on", value === chosen);
        button.classList.toggle("lit", choice.cumulative && value <= chosen);
        button.setAttribute("aria-checked", String(value === chosen));
      }
      if (group.value) group.value.textContent = valueText(choice.kind, chosen);
      if (!engine && (choice.kind === "public" || choice.kind === "region" || choice.kind === "theme")) group.el.hidden = true;
      else group.el.hidden = false;
    }
    const nameGroup = box.querySelector<HTMLElement>(".hall-open-name-group")!;
    nameGroup.hidden = !engine;
    tip!.hidden = !engine;
    nameHint!.textContent = `沒填就顯示「${ownName()}的空間」`;
    count!.textContent = `${nameLength(form.name)} / ${NAME_LIMIT}`;
    summary!.textContent = summaryText(form, engine);
    tip!.textContent = tipText(form);
    goButton!.disabled = form.busy;
    form.wait = form.busy && !prep().sceneRunning() ? waitLine(frame.snapshot()?.opening) : "";
    waitText!.textContent = form.wait;
    waitBox!.hidden = form.wait === "";
    const audio = box.querySelector<HTMLElement>(".hall-open-audio");
    if (audio) deps.area("entryDialogs").renderOpenAudio(audio);
  }

  // ---- opening ---------------------------------------------------------------

  async function doOpen(): Promise<void> {
    if (form.busy) return;
    const token = frame.openSeq.next();
    form.busy = true;
    form.cancelled = false;
    form.error = "";
    const engine = frame.engine();
    deps.area("prepScene").unlockOpeningSound();
    const theme = THEMES[form.theme] ?? THEMES[DEFAULT_THEME_INDEX]!;
    sceneInfo = {
      theme: theme.id,
      layout: personal.savedLayout(theme.id) ?? defaultLayout(theme.id),
      public: engine && form.public === 1,
      name: form.name.trim() === "" ? "我的空間" : cutName(form.name.trim()),
    };
    sceneFromOwnRoom = false;
    frame.render();
    const args = openArguments(form, engine);
    if (engine) deps.storage.writeText(REGION_STORE_KEY, String(args.region));
    const saving = personal.effectSaving();
    if (saving !== null) {
      await saving.catch(() => undefined);
      if (!frame.openSeq.current(token)) return;
    }
    try {
      await deps.store.pageRequest("/api/open", args);
      roomEntry().enterRoom({create: true, capacity: form.capacity, from: "mine"});
    } catch (e) {
      if (frame.openSeq.current(token) && !form.cancelled) form.error = e instanceof Error ? e.message : String(e);
    }
    // A newer attempt (or a close) owns the form now.
    if (!frame.openSeq.current(token)) return;
    form.busy = false;
    if (repaintWaiting) repaintChoices();
    frame.render();
  }

  // ---- the preparation scene -------------------------------------------------

  function takeReport(opening: unknown, now: number): void {
    const seconds = typeof opening === "object" && opening !== null ? (opening as {seconds?: unknown}).seconds : undefined;
    const value = typeof seconds === "number" && Number.isFinite(seconds) ? Math.max(0, seconds) : 0;
    if (value === reported) return;
    reported = value;
    reportedAt = now;
  }

  // A report that lands a little early must not send the scene back (and start it over).
  function drawn(now: number): true {
    let t = reported + Math.max(0, now - reportedAt) / 1000;
    if (t < drawnAt && drawnAt - t < 1) t = drawnAt;
    drawnAt = t;
    prep().drawScene(t);
    return true;
  }

  function endScene(): void {
    sceneInfo = null;
    sceneFromOwnRoom = false;
    if (prep().sceneRunning()) prep().endScene();
  }

  function cancelOpen(): void {
    if (!form.busy || form.cancelled || !openingShown(frame.snapshot()?.opening)) return;
    form.cancelled = true;
    deps.bridge.report("room_open_cancel", {});
    deps.store.pageRequest("/api/open/cancel", {}).catch(() => undefined);
  }

  return {
    form: true,
    backdropCloses: false,
    codeKeys: () => false,
    build,
    init() {
      form.name = "";
      form.capacity = 5;
      form.hours = 2;
      form.public = 1;
      form.theme = startingTheme(personal.theme(), owned());
      form.region = regionIndex(deps.storage.readText(REGION_STORE_KEY) ?? "");
      ownedItems.refresh();
      repaintChoices();
    },
    render,
    // Items bought meanwhile make more themes usable: their pictures are painted then.
    tick() {
      const audio = box?.querySelector<HTMLElement>(".hall-open-audio");
      if (audio) deps.area("entryDialogs").tickOpenAudio(audio);
      if (JSON.stringify(owned()) === paintedFor) return;
      repaintChoices();
      if (!form.busy) render();
    },
    enter: () => void doOpen(),
    key(event) {
      if (event.key !== "Enter") return undefined;
      // Enter confirms an input method's choice before it opens anything.
      if (event.isComposing || composing || event.keyCode === 229) return false;
      return undefined;
    },
    focus: () => (frame.engine() ? nameInput : goButton),
    action(name, target) {
      switch (name) {
        case "do-open":
          void doOpen();
          return true;
        case "cancel-open":
          cancelOpen();
          return true;
        case "pick": {
          const group = target.closest<HTMLElement>("[data-group]")?.dataset.group as ChoiceKind | undefined;
          if (group && !form.busy && setChoice(form, group, Number(target.dataset.pick))) render();
          return true;
        }
        default:
          return false;
      }
    },
    cancelOpen,
    rememberScene(info, fromOwnRoom) {
      sceneInfo = info;
      sceneFromOwnRoom = fromOwnRoom;
    },
    endScene,
    frame(shown, now) {
      const opening = frame.snapshot()?.opening;
      const running = prep().sceneRunning();
      if (sceneInfo !== null && !running && openingShown(opening) && form.busy) {
        const into = frame.takeOver("open");
        if (into !== null) {
          const {code} = opening as {code?: unknown};
          reported = -1;
          drawnAt = 0;
          takeReport(opening, now);
          prep().startScene(into, sceneInfo, typeof code === "string" ? code : "");
          return drawn(now);
        }
      }
      if (running) {
        if (!form.busy && !roomEntry().entering()) {
          if (sceneFromOwnRoom) frame.close(false);
          else {
            endScene();
            repaintChoices();
            frame.render();
          }
        } else {
          takeReport(opening, now);
          drawn(now);
        }
        return true;
      }
      if (sceneInfo !== null && !form.busy && !roomEntry().entering()) sceneInfo = null;
      if (shown && form.busy && waitLine(opening) !== form.wait) frame.render();
      return false;
    },
  };
}
