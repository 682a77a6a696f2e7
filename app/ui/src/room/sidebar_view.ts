import {createH} from "../core/dom";
import {TEXTS} from "./sidebar_model";

// The sidebar's elements as the page builds them once: the title panel with
// the room clock, the chat panel's frame (its lines and input are the chat's),
// the footer's buttons by their `data-sb` keys, the version line; outside the
// sidebar the tooltip, the offline notice and the time warning.

export const SIDEBAR_ID = "sidebar";
export const TIP_ID = "sb-tip";
export const CONN_ID = "conn-status";
export const WARN_ID = "rent-win";

/** The button keys the panel table's sidebar lists name. */
export type TableKey = "setup" | "chart" | "invite" | "live" | "live-copy" | "close" | "leave";

export interface SidebarElements {
  root: HTMLElement;
  title: HTMLElement;
  clock: HTMLElement;
  chat: HTMLElement;
  users: HTMLElement;
  help: HTMLElement;
  /** Each table-controlled button by its key. */
  buttons: Record<TableKey, HTMLButtonElement>;
  tip: HTMLElement;
  conn: HTMLElement;
  warning: HTMLElement;
  warningClock: HTMLElement;
  warningClose: HTMLButtonElement;
}

export function buildSidebar(doc: Document): SidebarElements {
  const h = createH(doc);
  const button = (cls: string, key: string | null, text: string, extra: Record<string, unknown> = {}): HTMLButtonElement =>
    h("button", {type: "button", class: `sq-button ${cls}`, "data-sb": key, ...extra}, text) as HTMLButtonElement;

  const title = h("span", {id: "sb-title"});
  const clock = h("span", {id: "sb-clock", class: "sb-lcd"}, TEXTS.noClock);
  const copy = h("button", {type: "button", class: "sq-button sb-copy", "data-hud": "copy"}, TEXTS.copy) as HTMLButtonElement;
  const titlePanel = h("div", {class: "sb-panel sb-title"}, title, h("div", {class: "sb-time-row"}, h("span", {class: "sb-room-time"}, TEXTS.remaining), clock, copy));

  const chat = h(
    "div",
    {id: "sb-chat", class: "sb-panel sb-chat"},
    h(
      "div",
      {class: "sb-chat-head"},
      h(
        "div",
        {role: "tablist", "aria-label": "聊天", class: "sb-tabs"},
        h("button", {type: "button", id: "sb-tab-room", class: "sb-tab", role: "tab", "aria-selected": "true", "data-sb": "chat-tab-room"}, "房間"),
        h(
          "button",
          {type: "button", id: "sb-tab-lobby", class: "sb-tab", role: "tab", "aria-selected": "false", "data-sb": "chat-tab-lobby"},
          "大廳",
          h("span", {id: "sb-tab-num", hidden: true}),
          h("span", {id: "sb-tab-dot", hidden: true}),
        ),
      ),
      h("button", {type: "button", id: "sb-chat-min", class: "sb-chat-min", "data-sb": "chat-min", "data-tip": "展開 / 縮成一行"}, "−"),
    ),
    h("div", {id: "sb-chat-lines", class: "sb-chat-lines sq-scroll-thin selectable"}),
    h("div", {id: "sb-lobby-pane", class: "sb-lobby-pane", hidden: true}),
  );

  const setup = button("sb-setup", "setup", TEXTS.setup);
  const users = button("sb-users", "users", "找 Jam 咖", {"aria-controls": "hall-jam-panel"});
  const chart = button("sb-chart", "chart", "譜架");
  const help = button("sb-help", "help", "說明");
  const live = button("sb-live-ask", "live", "開放觀眾", {hidden: true});
  const liveCopy = button("sb-live-copy", "live-copy", "複製收聽連結", {hidden: true});
  const leave = button("sb-leave", "leave", "離開練團室");
  const close = button("sb-close", "close-room", "關房", {hidden: true});
  const footer = h(
    "div",
    {class: "sb-panel sb-footer"},
    h("div", {class: "sb-row sb-devices"}, setup, users),
    h("div", {class: "sb-row sb-books"}, chart, help),
    h("div", {class: "sb-row sb-live-row"}, live),
    h("div", {class: "sb-row sb-live-row"}, liveCopy),
    h("div", {class: "sb-row sb-room-actions"}, leave, close),
  );
  const version = h("div", {class: "sb-version"}, h("span", {class: "app-version"}), h("button", {type: "button", class: "sq-button app-update-check"}, "檢查更新"));

  const root = h("aside", {id: SIDEBAR_ID}, titlePanel, h("div", {id: "sb-live", role: "status", hidden: true}), chat, footer, version);
  const tip = h("div", {id: TIP_ID, role: "tooltip", hidden: true});
  const conn = h("div", {id: CONN_ID, role: "status"}, h("span", {class: "conn-dot"}), h("span", {class: "conn-text"}, TEXTS.offline), h("span", {class: "conn-hint"}, TEXTS.offlineHint));
  const warningClock = h("div", {id: "rent-win-clock", class: "sb-lcd"}, TEXTS.warnStart);
  const warningClose = h("button", {type: "button", class: "wd-confirm rent-win-close"}, TEXTS.warnClose) as HTMLButtonElement;
  const warning = h(
    "div",
    {id: WARN_ID, class: "wd-card wd-framed", role: "dialog", "aria-label": TEXTS.warnHeading, hidden: true},
    h("h2", {class: "rent-win-head"}, TEXTS.warnHeading),
    warningClock,
    h("p", {class: "rent-win-line"}, TEXTS.warnLine),
    warningClose,
  );
  return {
    root,
    title,
    clock,
    chat,
    users,
    help,
    buttons: {setup, chart, invite: copy, live, "live-copy": liveCopy, close, leave},
    tip,
    conn,
    warning,
    warningClock,
    warningClose,
  };
}

/** Sets `hidden` only when it changes: the refresh runs every frame. */
export function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

export function setClass(el: Element, name: string, on: boolean): void {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

export function setText(el: Node, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}
