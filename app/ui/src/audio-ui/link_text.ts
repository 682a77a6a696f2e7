import {AIRDROP_HINT, networkLabel} from "../core/network_labels";
import {finite, record, text} from "../core/snapshot";
import {INSTRUMENTS, instrumentName} from "../look/look";
import type {Level, LinkTooltipEntry} from "./mixer_types";
import {LABELS} from "./link_rating";
import {COUNTRY_LABELS, HONG_KONG_PLACES, JAPAN_PLACES, PROVIDERS, TAIWAN_PLACES} from "./network_places";

// The words of a member's link: the network text (kind, place, provider) and
// the tooltip that says what is wrong and what to try. Pure.

const TAIWAN = new Map<string, string>();
for (const [label, names] of Object.entries(TAIWAN_PLACES)) {
  for (const name of names) if (!TAIWAN.has(name)) TAIWAN.set(name, label);
}
const own = <T>(table: Readonly<Record<string, T>>, key: string): T | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

const DISTRICT = " District";

function hongKong(name: string): string | undefined {
  return own(HONG_KONG_PLACES, name) ?? (name.endsWith(DISTRICT) ? own(HONG_KONG_PLACES, name.slice(0, -DISTRICT.length)) : undefined);
}

/** The place label of a geo record: Taiwan and Hong Kong by city, then region; Japan by region only. */
export function placeLabel(country: string, city: string | null, region: string | null): string | null {
  const look = (find: (name: string) => string | undefined, names: Array<string | null>): string | null => {
    for (const name of names) {
      const found = name === null ? undefined : find(name);
      if (found !== undefined) return found;
    }
    return null;
  };
  switch (country) {
    case "TW":
      return look((n) => TAIWAN.get(n), [city, region]);
    case "HK":
      return look(hongKong, [city, region]);
    case "JP":
      return look((n) => own(JAPAN_PLACES, n), [region]);
    default:
      return null;
  }
}

/** The provider's name: ours for a known network number, else the reported name, trimmed. */
export function providerName(asn: unknown, isp: unknown): string | null {
  const number = finite(asn);
  if (number !== null && Object.prototype.hasOwnProperty.call(PROVIDERS, number)) return PROVIDERS[number]!;
  return typeof isp === "string" ? text(isp.trim()) : null;
}

/** Kind, country with the place ("(參考)": geolocation guesses) and provider, joined with " · "; "" when nothing is known. */
export function networkText(kind: unknown, geoValue: unknown): string {
  const geo = record(geoValue);
  const parts: string[] = [];
  const kindLabel = networkLabel(kind);
  if (kindLabel !== null) parts.push(kindLabel);
  const code = typeof geo?.country === "string" ? geo.country.trim().toUpperCase() : "";
  if (code !== "") {
    const trimmed = (v: unknown): string | null => (typeof v === "string" ? text(v.trim()) : null);
    const place = placeLabel(code, trimmed(geo?.city), trimmed(geo?.region));
    const country = own(COUNTRY_LABELS, code) ?? (geo!.country as string).trim();
    parts.push(place === null ? country : `${country} ${place}(參考)`);
  }
  const provider = providerName(geo?.asn, geo?.isp);
  if (provider !== null) parts.push(provider);
  return parts.join(" · ");
}

const problem = (level: Level | null): boolean => level !== null && level !== "green";

/** Milliseconds as the tooltip shows them: rounded with " ms", "—" when unknown. */
export function msText(ms: number | null): string {
  return ms === null || !Number.isFinite(ms) ? "—" : `${Math.round(ms)} ms`;
}

/** 0 is "0%", below 1 one decimal, else whole. */
export function percentText(value: number): string {
  if (value === 0) return "0%";
  return value < 1 ? `${value.toFixed(1)}%` : `${Math.round(value)}%`;
}

function directionLine(label: string, value: unknown, deducted: number, counted: number): string {
  const d = record(value);
  if (d === null) return `${label}:還沒有資料`;
  const jitter = finite(d.jitter_ms);
  let loss = `掉包 ${percentText(finite(d.lost_pct) ?? 0)}`;
  if (deducted > 0) loss += `(扣掉別人上傳掉的,算 ${percentText(counted)})`;
  return `${label}:${loss},晚到 ${percentText(finite(d.late_pct) ?? 0)},浮動 ${jitter === null ? "—" : `±${jitter.toFixed(1)} ms`}`;
}

/** The link tooltip of one row, lines joined by LF. */
export function linkTooltip(entry: LinkTooltipEntry): string {
  const {row, airdrop, unstable, myRtt, memberRtt, loserName, weeklyJam} = entry;
  const me = row.me;
  const x = me ? "你" : "他";
  const lines: string[] = [];
  if (row.lost) {
    lines.push(`${x}斷線了`, me ? "伺服器 10 秒沒收到你的封包" : "轉發伺服器 10 秒沒收到他的封包");
  } else {
    const up = problem(row.up);
    const down = problem(row.down);
    const advice = (text: string): string => (me && airdrop ? AIRDROP_HINT : text);
    if (unstable && (up || down)) {
      lines.push(`伺服器可能不穩，不是${x}的網路`, "大家的連線都不穩，先等一下看看");
    } else if (up && down) {
      lines.push(`${x}的上傳、下載都不穩：大家聽${x}、${x}聽大家都會斷斷續續`, advice("可能是 Wi-Fi 或手機網路,接網路線會比較好"));
    } else if (up) {
      lines.push(`${x}的上傳不穩：大家聽${x}都會斷斷續續`, advice("可能是手機網路或 Wi-Fi,接網路線會比較好"));
    } else if (down) {
      lines.push(`${x}的下載不穩：${x}聽大家會斷斷續續`, advice("可能是 Wi-Fi,靠近基地台或接網路線"));
    }
    const d = msText(row.ms);
    if (me && row.labels.includes(LABELS.mineHigher)) {
      lines.push(LABELS.mineHigher, "網路是穩的，是距離或路徑比較遠；用 VPN 也會繞遠路");
    } else if (!me && row.labels.includes(LABELS.tooFar)) {
      lines.push(`你們之間延遲約 ${d},合奏會明顯拖拍`, "網路是穩的，是距離太遠；用 VPN 也會繞遠路");
    } else if (!me && row.labels.includes(LABELS.far)) {
      lines.push(`你們之間延遲約 ${d},快歌會有點跟不上`, "網路是穩的，是距離或路徑比較遠");
    } else if (problem(row.latency)) {
      if (me) lines.push(`你聽自己的延遲約 ${d}`, "可能是你這邊延遲比較高，或錄音介面的緩衝設太大");
      else {
        // A round trip not known is never the longer one.
        const mineLonger = myRtt !== null && memberRtt !== null && myRtt > memberRtt;
        lines.push(`你們之間延遲約 ${d}`, mineLonger ? "是你這邊延遲比較高，不是他的網路" : "你們到伺服器差不多遠，網路是穩的");
      }
    }
    if (lines.length === 0) {
      if (row.latency === null && row.up === null && row.down === null) lines.push(`${x}的連線還沒有資料`);
      else if (me) lines.push("你的網路正常", "網路正常，如果還是覺得卡，可能是錄音介面的緩衝或 DAW 設定");
      else lines.push("他的網路正常");
    }
    if (me && row.downDeducted > 0 && loserName !== null && loserName !== "") {
      lines.push(`你收到的掉包是 ${loserName} 那邊沒送到，不是你的網路`);
    }
  }
  lines.push("");
  const net = networkText(entry.net, entry.geo);
  if (net !== "") lines.push(net);
  lines.push(`${me ? "聽自己的延遲" : "互聽延遲"}:${msText(row.ms)}`, `你到伺服器:${msText(myRtt)}`);
  if (!me) lines.push(`他到伺服器:${msText(memberRtt)}`);
  lines.push(directionLine("上傳", entry.up, 0, 0), directionLine("下載", entry.down, row.downDeducted, row.downLost));
  if (me && weeklyJam !== null && weeklyJam !== "") lines.push(weeklyJam);
  return lines.join("\n");
}

/** Whom the instrument label is for: the character's own sub label, where it stands and how it sits. */
export interface InstrumentLabelInput {
  /** Another label under the name (a hint), which wins. */
  sub: string | null | undefined;
  roomScene: boolean;
  seat: string | null | undefined;
  instrument: string | null | undefined;
}

/** The instrument's name under a member's name, or null when something else (or nothing) goes there. */
export function instrumentLabel(input: InstrumentLabelInput): string | null {
  if ((input.sub ?? "") !== "" || !input.roomScene) return null;
  if (input.seat !== undefined && input.seat !== null && input.seat !== "player") return null;
  const code = input.instrument;
  return INSTRUMENTS.some(([c]) => c === code) ? instrumentName(code) : null;
}
