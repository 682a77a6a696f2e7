import type {Deps, LinkRating} from "../areas";
import {memberLabel} from "../core/derived";
import {createH} from "../core/dom";
import {memberId, members, roomState} from "../core/snapshot";
import {networkIcon} from "../gfx/role_icons";
import {rateLatency, rateMembers, ThresholdLoader} from "./link_rating";
import {linkTooltip, networkText} from "./link_text";
import type {Level, LinkRatingResult, RatedMember, ShownLevels} from "./mixer_types";

// The page's `linkRating` area: the room's members rated on the page's store
// with the service's thresholds, the smoothing state kept for the room it
// belongs to, and the link icon as elements.

export const THRESHOLDS_LOG_TAG = "網路門檻";
const META_PATH = "/v1/meta";

const SVG = "http://www.w3.org/2000/svg";
const UP_ARROW = "M2.5 0L5 2.5H3.25V6H1.75V2.5H0Z";
const DOWN_ARROW = "M2.5 6L5 3.5H3.25V0H1.75V3.5H0Z";
const BARS_ON: Readonly<Record<Level, number>> = {green: 3, yellow: 2, red: 1};

const nobody = (): LinkRatingResult => ({rows: [], unstable: false, verdict: null, loserName: null});

export interface LinkRatingArea extends LinkRating {
  /** The loader's flags, for tests and the inspector. */
  readonly loader: ThresholdLoader;
}

export function createLinkRating(deps: Deps): LinkRatingArea {
  const {bridge, store} = deps;
  const doc = deps.win.document;
  const h = createH(doc);
  const loader = new ThresholdLoader(() => (bridge.native ? bridge.apiCall("GET", META_PATH) : Promise.reject(new Error("no shell"))));
  // Another account is another sign-in, even when no signed-out state was read between.
  store.registerAccountReset(() => loader.reset());

  let kept: {room: unknown; levels: ShownLevels} = {room: null, levels: new Map()};

  function rate(now: number): LinkRatingResult {
    const state = store.state;
    const room = roomState(state);
    const list = members(room);
    if (room === null || list === null) {
      kept = {room: null, levels: new Map()};
      return nobody();
    }
    // A state per room: the lights of the room left behind say nothing of this one.
    const roomKey = state?.room_id ?? state?.room ?? null;
    if (kept.room !== roomKey) kept = {room: roomKey, levels: new Map()};
    const rating = rateMembers({
      members: list,
      you: memberId(room.you),
      report: state?.report,
      quality: state?.quality,
      thresholds: loader.thresholds,
      now,
      previous: kept.levels,
    });
    kept.levels = rating.state;
    return {
      rows: rating.rows,
      unstable: rating.unstable,
      verdict: rating.verdict,
      loserName: rating.loser === null ? null : memberLabel(store, rating.loser),
    };
  }

  function arrow(path: string, level: Level | null): SVGSVGElement {
    const svg = doc.createElementNS(SVG, "svg");
    svg.setAttribute("class", level === null || level === "green" ? "sb-link-arw" : `sb-link-arw lv-${level}`);
    svg.setAttribute("viewBox", "0 0 5 6");
    svg.setAttribute("width", "5");
    svg.setAttribute("height", "6");
    svg.setAttribute("aria-hidden", "true");
    const p = doc.createElementNS(SVG, "path");
    p.setAttribute("d", path);
    svg.appendChild(p);
    return svg;
  }

  function linkRow(path: string, level: Level | null): HTMLElement {
    const on = level === null ? 0 : BARS_ON[level];
    const bars = [0, 1, 2].map((i) => h("i", {class: i < on ? `on-${level}` : null}));
    return h("span", {class: "sb-link-row"}, arrow(path, level), bars);
  }

  return {
    loader,
    loadThresholds() {
      loader.tick(store.state?.signed_in === true, bridge.native, (error) => bridge.logError(THRESHOLDS_LOG_TAG, error));
    },
    rateMembers: rate,
    rateLatency: (ms) => rateLatency(ms, loader.thresholds),
    linkTooltip,
    linkIcon(row: RatedMember) {
      const up = row.lost ? null : row.up;
      const down = row.lost ? null : row.down;
      return h("span", {class: "sb-link-ico"}, linkRow(UP_ARROW, up), linkRow(DOWN_ARROW, down));
    },
    networkText,
    networkIcon,
  };
}
