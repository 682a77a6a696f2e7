import {createH} from "../core/dom";
import type {RecentSong} from "./backing_model";
import {PLAYER_TEXTS as T, type PlayerView} from "./backing_player";

// The "伴奏機" player in the band tools' backing pane: built once, then
// written only where what it shows changed (the sidebar draws it every
// frame). Titles, file names, errors and song names are outside text and go
// into text nodes and attribute values only.

export interface PlayerElements {
  root: HTMLElement;
  source: HTMLElement;
  owner: HTMLElement;
  name: HTMLElement;
  slider: HTMLInputElement;
  time: HTMLElement;
  play: HTMLButtonElement;
  menuButton: HTMLButtonElement;
  candidate: HTMLElement;
  candidateTitle: HTMLElement;
  candidateHelp: HTMLElement;
  take: HTMLButtonElement;
  menu: HTMLElement;
  menuYoutube: HTMLButtonElement;
  menuFile: HTMLButtonElement;
  menuClear: HTMLButtonElement;
  form: HTMLFormElement;
  urlClose: HTMLButtonElement;
  input: HTMLInputElement;
  recent: HTMLElement;
  bar: HTMLElement;
  barFill: HTMLElement;
  load: HTMLButtonElement;
  install: HTMLElement;
  installText: HTMLElement;
  status: HTMLElement;
}

export function setText(el: HTMLElement, value: string): void {
  if (el.textContent !== value) el.textContent = value;
}

export function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

export function setAttr(el: HTMLElement, name: string, value: string | null): void {
  if (value === null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setDisabled(el: HTMLButtonElement | HTMLInputElement, disabled: boolean): void {
  if (el.disabled !== disabled) el.disabled = disabled;
}

function setClass(el: HTMLElement, name: string, on: boolean): void {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

export const RECENT_LIST_ID = "backing-recent-list";
export const MENU_ID = "backing-menu";

export function buildPlayer(doc: Document): PlayerElements {
  const h = createH(doc);
  const button = (action: string, text: string, props: Record<string, unknown> = {}): HTMLButtonElement =>
    h("button", {type: "button", "data-backing": action, ...props}, text) as HTMLButtonElement;
  const hidden = <E extends HTMLElement>(el: E): E => {
    el.hidden = true;
    return el;
  };

  const source = h("span", {class: "backing-source"});
  const owner = h("div", {class: "backing-owner"});
  const name = h("div", {class: "backing-name"});
  const slider = h("input", {type: "range", class: "backing-slider", min: "0", max: "1", step: "1", value: "0", "aria-label": T.progress}) as HTMLInputElement;
  const time = h("span", {class: "backing-time"});
  const play = button("play", T.play, {class: "backing-play"});
  const menuButton = button("menu", T.menuButton, {class: "backing-menu-button", "aria-haspopup": "menu", "aria-controls": MENU_ID, "aria-expanded": "false"});
  const candidateTitle = h("div", {class: "backing-candidate-name"});
  const candidateHelp = h("div", {class: "backing-candidate-help"});
  const take = button("take", T.insert, {class: "backing-take"});
  const candidate = hidden(
    h(
      "div",
      {class: "backing-candidate"},
      h("div", {class: "backing-candidate-head"}, T.candidate, h("span", {class: "backing-only-you"}, T.onlyYou)),
      candidateTitle,
      candidateHelp,
      h("div", {class: "backing-candidate-buttons"}, button("cancel", T.cancel), take),
    ),
  );
  const item = (action: string, text: string, props: Record<string, unknown> = {}): HTMLButtonElement => button(action, text, {role: "menuitem", tabindex: "-1", ...props});
  const menuYoutube = item("youtube", T.menuYoutube);
  const menuFile = item("file", T.menuFile);
  const menuClear = item("clear", T.menuClear, {title: T.menuClearTip});
  const menu = hidden(h("div", {id: MENU_ID, class: "backing-menu", role: "menu", "aria-label": T.menu}, menuYoutube, menuFile, menuClear));
  const urlClose = button("url-close", T.cancel, {class: "backing-url-close"});
  const input = h("input", {
    type: "url",
    class: "backing-url-input",
    spellcheck: "false",
    autocomplete: "off",
    placeholder: T.placeholder,
    "aria-label": T.inputLabel,
    role: "combobox",
    "aria-autocomplete": "list",
    "aria-controls": RECENT_LIST_ID,
    "aria-expanded": "false",
  }) as HTMLInputElement;
  const recent = hidden(h("div", {id: RECENT_LIST_ID, class: "backing-recent", role: "listbox", "aria-label": T.recentLabel}));
  const barFill = h("div", {class: "backing-bar-fill"});
  const bar = hidden(h("div", {class: "backing-bar", role: "progressbar", "aria-label": T.downloadLabel, "aria-valuemin": "0", "aria-valuemax": "100"}, barFill));
  const load = h("button", {type: "submit", class: "backing-load"}, T.load) as HTMLButtonElement;
  const form = hidden(
    h(
      "form",
      {class: "backing-url"},
      h("div", {class: "backing-url-head"}, h("span", null, T.formTitle), urlClose),
      input,
      bar,
      load,
    ) as HTMLFormElement,
  );
  const installText = h("div", {class: "backing-install-text"});
  const install = hidden(h("div", {class: "backing-install"}, installText, h("div", {class: "backing-install-buttons"}, button("install", T.install), button("cancel-install", T.noInstall))));
  const status = hidden(h("div", {class: "backing-status", role: "status"}));
  const root = h(
    "section",
    {class: "backing-player", "aria-label": T.section},
    h("div", {class: "backing-head"}, h("span", {class: "backing-machine"}, T.head, source), owner),
    name,
    h("div", {class: "backing-progress"}, slider, time),
    h("div", {class: "backing-transport"}, play, menuButton),
    candidate,
    menu,
    form,
    recent,
    install,
    status,
  );
  return {root, source, owner, name, slider, time, play, menuButton, candidate, candidateTitle, candidateHelp, take, menu, menuYoutube, menuFile, menuClear, form, urlClose, input, recent, bar, barFill, load, install, installText, status};
}

export function drawPlayer(el: PlayerElements, view: PlayerView): void {
  setText(el.source, view.source);
  setText(el.owner, view.owner);
  setText(el.name, view.title);
  setAttr(el.name, "title", view.title);
  setText(el.time, view.time);
  setDisabled(el.slider, view.slider.disabled);
  const max = String(view.slider.max);
  if (el.slider.max !== max) el.slider.max = max;
  if (view.slider.value !== null) {
    const value = String(Math.round(view.slider.value));
    if (el.slider.value !== value) el.slider.value = value;
  }
  setText(el.play, view.play.text);
  setClass(el.play, "is-playing", view.play.playing);
  setDisabled(el.play, view.play.disabled);

  setHidden(el.menu, !view.menu.open);
  setAttr(el.menuButton, "aria-expanded", view.menu.open ? "true" : "false");
  setHidden(el.menuYoutube, view.menu.youtubeHidden);
  setDisabled(el.menuYoutube, view.menu.youtubeDisabled);
  setDisabled(el.menuFile, view.menu.fileDisabled);
  setDisabled(el.menuClear, view.menu.clearDisabled);

  setHidden(el.candidate, view.candidate === null);
  if (view.candidate !== null) {
    setText(el.candidateTitle, view.candidate.title);
    setAttr(el.candidateTitle, "title", view.candidate.title);
    setText(el.take, view.candidate.takeText);
    setDisabled(el.take, view.candidate.takeDisabled);
    setText(el.candidateHelp, view.candidate.help);
  }

  const form = view.form;
  setHidden(el.form, form === null);
  if (form !== null) {
    setDisabled(el.input, form.locked);
    setDisabled(el.load, form.locked);
    setText(el.urlClose, form.closeText);
    setText(el.load, form.loadText);
    if (el.input.placeholder !== form.placeholder) el.input.placeholder = form.placeholder;
    setHidden(el.bar, form.progress === null);
    const percent = form.progress?.percent ?? null;
    setClass(el.bar, "indeterminate", form.progress !== null && percent === null);
    setClass(el.barFill, "bar-run", form.progress !== null && percent === null);
    const width = percent === null ? "" : `${percent}%`;
    if (el.barFill.style.width !== width) el.barFill.style.width = width;
    setAttr(el.bar, "aria-valuenow", percent === null ? null : String(percent));
  }

  setHidden(el.install, view.install === null);
  setText(el.installText, view.install ?? "");

  setText(el.status, view.status.text);
  setClass(el.status, "error", view.status.error);
  setHidden(el.status, view.status.text === "");
}

/** The recent list's items: each song's title and its delete button. */
export function drawRecent(el: PlayerElements, songs: readonly RecentSong[]): void {
  const h = createH(el.root.ownerDocument);
  const items = songs.map((song, i) =>
    h(
      "div",
      {id: `backing-recent-${i}`, class: "backing-recent-item", role: "option", "aria-selected": "false", "data-backing": "recent", "data-video": song.videoId},
      h("span", {class: "backing-recent-song", title: song.title}, song.title),
      h("button", {type: "button", class: "backing-recent-del", tabindex: "-1", "data-backing": "recent-del", "data-video": song.videoId, "aria-label": T.deleteRecent(song.title)}, "×"),
    ),
  );
  el.recent.replaceChildren(...items);
}

/** Marks the selected item and names it as the input's active descendant. */
export function selectRecent(el: PlayerElements, selected: number): void {
  el.recent.querySelectorAll<HTMLElement>("[role=option]").forEach((item, i) => setAttr(item, "aria-selected", i === selected ? "true" : "false"));
  setAttr(el.input, "aria-activedescendant", selected >= 0 && el.recent.children[selected] ? `backing-recent-${selected}` : null);
}
