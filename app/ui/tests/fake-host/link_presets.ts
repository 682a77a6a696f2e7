// The room's links as the engine reports them, for the fake host's room
// presets: each member's round trip, network kind and place (room_state's
// members), the link quality per member (`quality`, in "state") and the link
// report with its receive streams (`report`, in "meters"); and the service's
// GET "/v1/meta" answers. Shapes as the engine writes them
// (engine/src/ui/snapshot_records.h, engine/src/session/room_view.h): a
// direction without packets is null, a member's absent values are left out.
import type {FakeHost} from "./fake_host";
import type {Json} from "./snapshot";

/** GET "/v1/meta" as the service (and the local stack) answers it, and answers a page must survive. */
export const META_FIXTURES = {
  defaults: {signal: {latency_ms: {yellow: 25, red: 50}, loss_pct: {yellow: 0.5, red: 2}, late_pct: {yellow: 3, red: 8}, on_s: 10, off_s: 15}},
  /** A stricter service: 15 ms is already slow, lights change after 2 s. */
  strict: {signal: {latency_ms: {yellow: 15, red: 30}, loss_pct: {yellow: 0.2, red: 1}, late_pct: {yellow: 1, red: 4}, on_s: 2, off_s: 4}},
  /** A threshold written as text. */
  textual: {signal: {latency_ms: {yellow: "25", red: 50}, loss_pct: {yellow: 0.5, red: 2}, late_pct: {yellow: 3, red: 8}, on_s: 10, off_s: 15}},
  /** No off_s. */
  partial: {signal: {latency_ms: {yellow: 25, red: 50}, loss_pct: {yellow: 0.5, red: 2}, late_pct: {yellow: 3, red: 8}, on_s: 10}},
  noSignal: {},
} satisfies Record<string, Json>;

export type LinkScene = "calm" | "mixed" | "unstable";

interface Direction {
  lost: number;
  late?: number;
  jitter?: number | null;
}

interface MemberLink {
  rtt: number | null;
  net?: "wired" | "wifi" | "hotspot" | "mobile";
  geo?: Record<string, Json>;
  up: Direction | null;
  down: Direction | null;
  lost?: boolean;
  /** What this member's stream waits here (jitter target, codec). */
  target?: number;
}

const GEOS: Array<Record<string, Json>> = [
  {asn: 3462, city: "Neihu District", country: "TW", isp: "Chunghwa Telecom", region: "Taipei City"},
  {asn: 9269, city: "Sha Tin", country: "HK", isp: "Hong Kong Broadband Network", region: "Sha Tin District"},
  {asn: 2516, city: "Osaka", country: "JP", isp: "KDDI CORPORATION", region: "Ōsaka"},
  {asn: 24158, city: "Taichung", country: "TW", isp: "Taiwan Mobile", region: "Taichung City"},
  {asn: 9924, city: "Hsinchu", country: "TW", isp: "Taiwan Fixed Network", region: "Hsinchu"},
  {asn: 64512, city: "Kowloon City District", country: "hk", isp: "  Small ISP <b>Ltd</b>  ", region: "Kowloon"},
  {country: "SG", region: "Singapore"},
];
const NETS = ["wired", "wifi", "wired", "mobile", "wired", "hotspot", "wifi"] as const;

const calm = (i: number): MemberLink => ({
  rtt: 6 + 2 * i,
  net: NETS[i % NETS.length],
  geo: GEOS[i % GEOS.length],
  up: {lost: 0, late: 0.2, jitter: 0.8},
  down: {lost: 0.1, late: 0.3, jitter: 1.1},
});

/**
 * By scene, the link of room member `i` (0-based, the own member's index
 * included): calm (every light green), mixed (the second member's upload
 * loses 3.2 %, the third is far away at 95 ms, the fourth is lost, the
 * fifth has no packets yet), unstable (every upload loses 3 %).
 */
function linkOf(scene: LinkScene, i: number): MemberLink {
  const base = calm(i);
  if (scene === "unstable") return {...base, up: {lost: 3, late: 1, jitter: 4.5}, down: {lost: 3.1, late: 1, jitter: 4.8}};
  if (scene === "calm") return base;
  switch (i) {
    case 1:
      return {...base, up: {lost: 3.2, late: 0.4, jitter: 6.25}};
    case 2:
      return {...base, rtt: 95, target: 12};
    case 3:
      return {...base, lost: true, up: null, down: null};
    case 4:
      return {...base, rtt: null, up: null, down: null};
    default:
      return base;
  }
}

const direction = (d: Direction | null): Json => (d === null ? null : {jitter_ms: d.jitter ?? null, late_pct: d.late ?? 0, lost_pct: d.lost});

/** One receive stream as the jitter buffer reports it. */
function stream(source: number, own: boolean, target: number): Json {
  return {
    codec_ms: 2.5,
    late: 0,
    lost: 0,
    own,
    paused: false,
    queue_ms: [target - 2, target + 2],
    rate_pct: 0,
    skipped: 0,
    source,
    target_ms: target,
    underruns: 0,
  };
}

/** Gives the room of `fake.preset.inRoom` the links of `scene`. */
export function applyLinks(fake: FakeHost, scene: LinkScene): void {
  const room = fake.snapshot.room_state as Record<string, Json> | null;
  if (room === null) throw new Error("the links preset needs a room (preset.inRoom first)");
  const you = room.you as number;
  const quality: Json[] = [];
  const streams: Json[] = [];
  const members = (room.members as Array<Record<string, Json>>).map((m, i) => {
    const link = linkOf(scene, i);
    const out: Record<string, Json> = {...m};
    delete out.lost;
    if (link.rtt !== null) out.rtt_ms = link.rtt;
    if (link.lost) out.lost = true;
    if (link.net !== undefined) out.net = link.net;
    if (link.geo !== undefined) out.geo = link.geo;
    if (link.up !== null || link.down !== null) quality.push({down: direction(link.down), id: m.id as number, up: direction(link.up)});
    if (m.id !== you && !link.lost) streams.push(stream(m.id as number, false, link.target ?? 8));
    return out;
  });
  const ownIndex = members.findIndex((m) => m.id === you);
  fake.snapshot.report = {late: 0, lost: 0, received: 4800, rejected: 0, rtt_ms: linkOf(scene, ownIndex).rtt, sent: 4800, streams};
  fake.setState({net: members[ownIndex]?.net ?? "unknown", quality, room_state: {...room, members}});
  fake.meters();
}
