// The two tips a newcomer sees in the hall, one after the other, and whether
// this page is their first visit. Pure: the flags come from a store the caller
// gives (local and session storage on the page), and the view places what
// `tipsShown` decides.

import type {HallTipId} from "../areas";

export type {HallTipId};

export interface HallTip {
  id: HallTipId;
  /** The anchor inside the hall root. */
  anchor: string;
  head: string;
  body: string;
  /** In local storage; "1" once the tip was closed or its place was used. */
  seenKey: string;
  firstVisitOnly: boolean;
}

export const HALL_TIPS: readonly HallTip[] = [
  {
    id: "help-tip",
    anchor: '.hall-tabs [data-hall="help"]',
    head: "第一次來嗎？",
    body: "聽不到自己、怎麼放伴奏、DAW 怎麼接，按這裡都查得到。",
    seenKey: "tv-help-tip-seen",
    firstVisitOnly: true,
  },
  {
    id: "wardrobe-tip",
    anchor: '.hall-tabs [data-hall="wardrobe"]',
    head: "想換造型、改名字嗎？",
    body: "髮型、衣服跟你的名字，都在衣櫃改。",
    seenKey: "tv-wardrobe-tip-seen",
    firstVisitOnly: false,
  },
];

export const TIP_CLOSE = {text: "×", label: "關閉提示"} as const;

/** Session storage: set on a first visit, so a reload in the same session is one too. */
export const FIRST_LOBBY_KEY = "tv-first-lobby";
/** Local storage: set once the hall was entered. */
export const LOBBY_VISITED_KEY = "tv-lobby-visited";
const YES = "1";

/** Raw text flags (the page's are local and session storage, which may refuse). */
export interface FlagStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

/** A flag store over a web storage that may be missing or refuse to be read or written. */
export function flagStore(open: () => Pick<Storage, "getItem" | "setItem"> | null): FlagStore {
  return {
    get(key) {
      try {
        return open()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        open()?.setItem(key, value);
      } catch {
        // A tip shown again is the worst it does.
      }
    },
  };
}

export function tipSeen(local: FlagStore, tip: HallTip): boolean {
  return local.get(tip.seenKey) === YES;
}

export function markTipSeen(local: FlagStore, tip: HallTip): void {
  local.set(tip.seenKey, YES);
}

export function hallTip(id: HallTipId): HallTip {
  return HALL_TIPS.find((tip) => tip.id === id)!;
}

/**
 * Whether this is the member's first visit, asked once per page when the hall
 * is first entered (it writes the flags that make the next asking differ).
 */
export function decideFirstVisit(session: FlagStore, local: FlagStore): boolean {
  let first = session.get(FIRST_LOBBY_KEY) === YES;
  if (!first) first = local.get(LOBBY_VISITED_KEY) !== YES && !tipSeen(local, hallTip("help-tip"));
  local.set(LOBBY_VISITED_KEY, YES);
  if (first) session.set(FIRST_LOBBY_KEY, YES);
  return first;
}

export interface TipsInput {
  seen(tip: HallTip): boolean;
  firstVisit: boolean;
  /** The hall shows, the sign-in status was read and no sign-in is needed. */
  entered: boolean;
  panelOpen: boolean;
  anchorExists(tip: HallTip): boolean;
}

/** For each tip in order, whether it shows: each waits until the one before it is done with. */
export function tipsShown(input: TipsInput): boolean[] {
  const out: boolean[] = [];
  let previous: HallTip | null = null;
  for (const tip of HALL_TIPS) {
    const allowed = previous === null || input.seen(previous) || (previous.firstVisitOnly && !input.firstVisit);
    out.push(
      allowed &&
        !input.seen(tip) &&
        (!tip.firstVisitOnly || input.firstVisit) &&
        input.entered &&
        !input.panelOpen &&
        input.anchorExists(tip),
    );
    previous = tip;
  }
  return out;
}

export const TIP_GAP = 12;
export const TIP_MARGIN = 8;
/** From the anchor's centre to the tip's left edge; the arrow sits 8 px further in. */
export const TIP_LEAD = 32;
const ARROW_HALF = 8;

export interface TipPlace {
  left: number;
  top: number;
  /** `--ht-arrow`: from the tip's left edge to where its arrow starts. */
  arrow: number;
}

/**
 * 12 px below the anchor, its left edge 32 px before the anchor's centre,
 * kept 8 px inside the window (the left margin winning on a window too narrow
 * for the tip); the arrow still points at the centre.
 */
export function placeTip(anchor: {left: number; width: number; bottom: number}, tipWidth: number, windowWidth: number): TipPlace {
  const centre = anchor.left + anchor.width / 2;
  const left = Math.max(TIP_MARGIN, Math.min(centre - TIP_LEAD, windowWidth - tipWidth - TIP_MARGIN));
  return {left, top: anchor.bottom + TIP_GAP, arrow: centre - left - ARROW_HALF};
}
