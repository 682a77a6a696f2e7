// The engine's snapshot as a freshly started, signed-out engine reports it:
// every one of its keys, with the shapes the engine writes (the parity test
// holds this to a real engine's answer).
export type Json = null | boolean | number | string | Json[] | {[key: string]: Json};
export type Snapshot = Record<string, Json>;

export const METER_KEYS = [
  "input_levels",
  "stream_levels",
  "monitor_level",
  "live_level",
  "report",
  "device_latency_ms",
  "metronome_beat_one_ago_ms",
] as const;

export function signedOutSnapshot(): Snapshot {
  return {
    account: null,
    account_error: null,
    audience_view: false,
    audio: null,
    audio_error: null,
    audio_on: false,
    banned: false,
    blocked: [],
    callback_frames: null,
    channels: [],
    character: null,
    chat: {lines: [], pending: []},
    clock_skew_ms: null,
    connection: null,
    daw_offer: false,
    device: "",
    device_latency_ms: [null, null],
    ear_cdn: false,
    ear_live: false,
    ear_meter: false,
    echo_paused: false,
    entry_error: null,
    events: {},
    foh_revoked: false,
    host: null,
    in_room: false,
    input: null,
    input_levels: [],
    inputs: [],
    interface: false,
    joined: false,
    kicked: false,
    listen_stopped: false,
    live_level: null,
    live_mix: null,
    log_file: "/home/member/.local/share/tovalune/logs/Tovalune.log",
    login_error: null,
    look: null,
    looks: {},
    master_db: 0,
    master_mute: false,
    metronome_beat_one_ago_ms: null,
    mic_pending: false,
    mode: "dev_account",
    monitor_level: null,
    muted: false,
    name: "",
    net: "unknown",
    no_input: false,
    opening: null,
    outdated: false,
    outputs: [],
    pgm: {error: null, length_s: 0, loading: null, music: "", pending: null, playing: false, position_s: 0, song_id: 0, source: "file"},
    pgm_taken: null,
    phase: "signed_out",
    quality: [],
    recording: null,
    refused: null,
    replaced: false,
    report: {late: 0, lost: 0, received: 0, rejected: 0, rtt_ms: null, sent: 0, streams: []},
    returns: [],
    room: "",
    room_closed: false,
    room_id: null,
    room_state: null,
    signed_in: false,
    space: {auto_pan: true, reverb: 0},
    stereo: false,
    stream_levels: [],
    switching: null,
    time_up: false,
    volumes: [],
    waiting_storage: false,
  };
}

export function splitMeters(snapshot: Snapshot): {state: Snapshot; meters: Snapshot} {
  const state: Snapshot = {};
  const meters: Snapshot = {};
  for (const [key, value] of Object.entries(snapshot)) {
    if ((METER_KEYS as readonly string[]).includes(key)) meters[key] = value;
    else state[key] = value;
  }
  return {state, meters};
}
