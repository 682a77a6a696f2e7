import {createH} from "../core/dom";

// The "@" menu of a chat input: typing "@" and the start of a name offers the
// names the chat knows; the picked ones are remembered with their accounts so
// the line can be sent with whom it mentions. The matching and the editing of
// the text are pure; the menu's element and keys are below them.

export interface MentionCandidate {
  account_id: string;
  name: string;
}

/** At most this many names in the menu. */
export const MENU_MAX = 8;
/** At most this many mentions go with a line. */
export const MENTIONS_MAX = 5;

/** The "@" being typed before the caret: its index and the query after it (lower case); null for none. */
export function mentionQuery(before: string): {at: number; query: string} | null {
  const m = /@([^\s@]*)$/u.exec(before);
  if (m === null) return null;
  return {at: m.index, query: (m[1] ?? "").toLowerCase()};
}

/** Names starting with the query, then names containing it, at most 8. */
export function pickCandidates(list: readonly MentionCandidate[], query: string): MentionCandidate[] {
  const q = query.toLowerCase();
  const starts: MentionCandidate[] = [];
  const contains: MentionCandidate[] = [];
  for (const c of list) {
    const name = c.name.toLowerCase();
    if (name.startsWith(q)) starts.push(c);
    else if (name.includes(q)) contains.push(c);
  }
  return [...starts, ...contains].slice(0, MENU_MAX);
}

const codePoints = (s: string): number => Array.from(s).length;

/**
 * The text with the "@query" at `at`..`caret` replaced by "@name ", and the
 * caret after it; null when that would pass `max` code points (an input's
 * maximum length; below 0 for none).
 */
export function insertMention(value: string, at: number, caret: number, name: string, max: number): {value: string; caret: number} | null {
  const inserted = `@${name} `;
  const next = value.slice(0, at) + inserted + value.slice(caret);
  if (max >= 0 && codePoints(next) > max) return null;
  return {value: next, caret: at + inserted.length};
}

/**
 * The remembered names (account → name) that occur as "@" + name in the
 * text: one per account, in the order they first occur, at most 5.
 */
export function collectMentions(text: string, remembered: ReadonlyMap<string, string>): MentionCandidate[] {
  const found: Array<{at: number; c: MentionCandidate}> = [];
  for (const [account_id, name] of remembered) {
    if (name === "") continue;
    const at = text.indexOf(`@${name}`);
    if (at >= 0) found.push({at, c: {account_id, name}});
  }
  found.sort((a, b) => a.at - b.at);
  return found.slice(0, MENTIONS_MAX).map((f) => f.c);
}

/** Whether two lists show the same entries. */
function sameEntries(a: readonly MentionCandidate[], b: readonly MentionCandidate[]): boolean {
  return a.length === b.length && a.every((c, i) => c.account_id === b[i]?.account_id && c.name === b[i]?.name);
}

// ---- the menu on a page input ---------------------------------------------------------

export interface MentionMenu {
  readonly element: HTMLElement;
  isOpen(): boolean;
  /** The picked names that are still in the text, for sending. */
  collect(text: string): MentionCandidate[];
  /** After a send: the remembered names go and the menu closes. */
  forget(): void;
  close(): void;
  /** Reads the input again (after the page changed its text, e.g. the "@" button). */
  refresh(): void;
}

/**
 * Attaches the menu to a chat input; its list box goes into `host`. Attach it
 * before the input's own key handler: the keys it uses while open (Up, Down,
 * Enter, Esc) are stopped there and marked handled.
 */
export function attachMentionMenu(input: HTMLInputElement | HTMLTextAreaElement, host: HTMLElement, candidates: () => readonly MentionCandidate[]): MentionMenu {
  const doc = input.ownerDocument;
  const h = createH(doc);
  const element = h("div", {class: "mention-menu", role: "listbox", hidden: true});
  host.append(element);
  const remembered = new Map<string, string>();
  let shown: MentionCandidate[] = [];
  let selected = 0;
  let at = -1;
  let composing = false;

  const draw = (): void => {
    element.replaceChildren(
      ...shown.map((c, i) =>
        h("button", {type: "button", id: `mm-${i}`, role: "option", class: i === selected ? "on" : null, "aria-selected": i === selected ? "true" : "false", "data-mm": i, tabindex: -1}, `@${c.name}`),
      ),
    );
    element.hidden = shown.length === 0;
    if (shown.length > 0) input.setAttribute("aria-activedescendant", `mm-${selected}`);
    else input.removeAttribute("aria-activedescendant");
  };

  const close = (): void => {
    if (shown.length === 0 && element.hidden) return;
    shown = [];
    at = -1;
    draw();
  };

  const refresh = (): void => {
    if (composing) return;
    const caret = input.selectionStart ?? input.value.length;
    const q = mentionQuery(input.value.slice(0, caret));
    const next = q === null ? [] : pickCandidates(candidates(), q.query);
    if (next.length === 0) return close();
    if (!sameEntries(next, shown)) selected = 0;
    shown = next;
    at = q?.at ?? -1;
    draw();
  };

  const insert = (index: number): void => {
    const pick = shown[index];
    if (pick === undefined || at < 0) return;
    const caret = input.selectionStart ?? input.value.length;
    const done = insertMention(input.value, at, caret, pick.name, input.maxLength);
    if (done === null) return;
    input.value = done.value;
    input.setSelectionRange(done.caret, done.caret);
    remembered.set(pick.account_id, pick.name);
    close();
    input.focus();
  };

  input.addEventListener("input", refresh);
  input.addEventListener("compositionstart", () => {
    composing = true;
  });
  input.addEventListener("compositionend", () => {
    composing = false;
    refresh();
  });
  input.addEventListener("blur", () => close());
  input.addEventListener("keydown", (e) => {
    const event = e as KeyboardEvent;
    if (shown.length === 0 || event.isComposing || composing) return;
    const n = shown.length;
    switch (event.key) {
      case "ArrowDown":
        selected = (selected + 1) % n;
        break;
      case "ArrowUp":
        selected = (selected + n - 1) % n;
        break;
      case "Enter":
        insert(selected);
        break;
      case "Escape":
        close();
        break;
      default:
        return;
    }
    if (shown.length > 0) draw();
    event.preventDefault();
    event.stopImmediatePropagation();
  });
  // Pressing on the menu must not take the focus from the input.
  element.addEventListener("pointerdown", (e) => e.preventDefault());
  element.addEventListener("mousedown", (e) => e.preventDefault());
  element.addEventListener("click", (e) => {
    const button = (e.target as Element | null)?.closest?.("[data-mm]");
    if (button) insert(Number(button.getAttribute("data-mm")));
  });

  return {
    element,
    isOpen: () => shown.length > 0,
    collect: (text) => collectMentions(text, remembered),
    forget: () => {
      remembered.clear();
      close();
    },
    close,
    refresh,
  };
}
