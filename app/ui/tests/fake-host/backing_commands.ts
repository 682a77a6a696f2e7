// The backing-track machine as the fake host answers for it. The engine's
// side: pgm.load_file (refused at once for an unreadable or an over-400 MB
// file, else `loading` on the fake's timers and then the song `pending`),
// pgm.control with the engine's checks and words, the own song shared in
// `room_state.pgm` once taken. The shell's side: app_pick_audio_file, the
// YouTube tools and fetch with their scripted "youtube" progress and
// failures, one operation at a time, and file drops. The service's side:
// each account's recent YouTube songs.
import {EngineRefusal, readArgs} from "./engine_words";
import {FakeError, type FakeHost, type FakeService, type FakeTimers} from "./fake_host";
import type {Json} from "./snapshot";

export const PGM_WORDS = {
  tooLarge: "檔案太大(最多 400 MB)",
  notConnected: "還沒連上伺服器",
  nothingQueued: "沒有待播放的歌",
  alone: "take、discard 要單獨送",
  seekOrPlay: "要給跳到第幾秒(seek)或播放 / 暫停(play)",
  noShared: "現在沒有共享的伴奏",
  songChanged: "伴奏已經換歌了,請再試一次",
  hiddenOthers: "隱身中不能控制別人的伴奏,先現身",
} as const;

export const YOUTUBE_WORDS = {
  off: "這個版本不能抓 YouTube",
  busy: "正在下載,等一下再試",
  notYoutube: "這不是 YouTube 影片的網址",
  toolsMissing: "YouTube 小工具還沒裝好",
  network: "連不上 YouTube,檢查網路再試一次",
  toolFailed: "小工具下載失敗,檢查網路再試一次(HTTP 503)",
} as const;

/** The engine's limit on a backing-track file: 400 MiB. */
export const MAX_PGM_FILE_BYTES = 419_430_400;

export const unreadable = (path: string): string => `讀不到「${path}」:No such file or directory`;

/** One scripted download: the progress events it sends (done, total), a step apart, then its answer. */
export interface DownloadScript {
  steps: Array<[number, number]>;
  stepMs: number;
  /** The shell's refusal at the end; null: it succeeds. */
  error: string | null;
}

export interface FakeVideo {
  title: string;
  path: string;
}

/** What a test sets of the fake's backing-track machine and YouTube tools. */
export interface FakeBacking {
  /** Files the engine can read, by path, with their sizes in bytes; any other path is unreadable. */
  files: Map<string, number>;
  /** How long a load takes before its song is pending; and a conversion failure to end it with instead. */
  loadMs: number;
  loadFails: string | null;
  /** The length of every loaded song, in seconds. */
  lengthS: number;
  /** What the audio-file picker answers; null: the user cancels it. */
  pick: string | null;
  /** The YouTube tools are installed, and their size when not. */
  tools: boolean;
  mb: number;
  install: DownloadScript;
  fetch: DownloadScript;
  /** Videos by id; any other id downloads as "影片 {id}". */
  videos: Map<string, FakeVideo>;
  /** Another member's track in the room (after inRoom); null clears it. */
  shareOther(track: {owner: number; song_id: number; music: string; source?: string; playing: boolean; position_s: number; length_s: number} | null): void;
  /** The shell's file-drop event. */
  drop(paths: string[]): void;
  /** The pgm.control requests for other members' tracks, as the engine passed them on. */
  requests: Array<Record<string, unknown>>;
}

const HOSTS = ["youtu.be", "youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com"];

/** The shell's check of an address: the video id, or null. */
export function shellVideoId(text: string): string | null {
  let s = text.trim();
  if (s.startsWith("https://")) s = s.slice(8);
  else if (s.startsWith("http://")) s = s.slice(7);
  const slash = s.indexOf("/");
  const host = (slash < 0 ? s : s.slice(0, slash)).toLowerCase();
  const rest = slash < 0 ? "" : s.slice(slash + 1);
  const mark = rest.indexOf("?");
  const path = mark < 0 ? rest : rest.slice(0, mark);
  const query = mark < 0 ? "" : rest.slice(mark + 1);
  if (!HOSTS.includes(host)) return null;
  let candidate: string;
  if (host === "youtu.be") candidate = path;
  else if (path === "watch") {
    const v = query.split("&").find((p) => p.startsWith("v="));
    if (v === undefined) return null;
    candidate = v.slice(2);
  } else if (path.startsWith("shorts/")) candidate = path.slice(7);
  else if (path.startsWith("live/")) candidate = path.slice(5);
  else return null;
  const id = candidate.split(/[#&/]/)[0]!;
  return /^[A-Za-z0-9_-]{11}$/.test(id) ? id : null;
}

const SOURCES = ["file", "youtube"];

function readSource(value: unknown): string {
  if (value === undefined || value === null) return "file";
  if (typeof value !== "string") throw new EngineRefusal("bad_command", `參數不對:invalid type: ${typeof value === "number" ? `integer \`${value}\`` : "map"}, expected \`file\` or \`youtube\``);
  if (!SOURCES.includes(value)) throw new EngineRefusal("bad_command", `參數不對:unknown variant \`${value}\`, expected \`file\` or \`youtube\``);
  return value;
}

const recentLists = new WeakMap<FakeService, Map<number, Array<{video_id: string; title: string}>>>();

/** The service's recent YouTube songs, per account: newest first, ten at most. */
export function installYoutubeSongRoutes(service: FakeService): Map<number, Array<{video_id: string; title: string}>> {
  const known = recentLists.get(service);
  if (known !== undefined) return known;
  const lists = new Map<number, Array<{video_id: string; title: string}>>();
  recentLists.set(service, lists);
  const of = (member: number): Array<{video_id: string; title: string}> => {
    if (!lists.has(member)) lists.set(member, []);
    return lists.get(member)!;
  };
  service.on("GET", "/v1/me/youtube-songs", (_request, caller) => ({songs: of(caller.member).map((s) => ({...s}))}));
  service.on("POST", "/v1/me/youtube-songs", (request, caller) => {
    const body = (request.body ?? {}) as {video_id?: unknown; title?: unknown};
    if (typeof body.video_id !== "string" || !/^[A-Za-z0-9_-]{11}$/.test(body.video_id) || typeof body.title !== "string" || body.title.trim() === "") {
      throw new FakeError("bad_request", "要給 video_id 和 title", {status: 400});
    }
    const song = {video_id: body.video_id, title: body.title.trim()};
    lists.set(caller.member, [song, ...of(caller.member).filter((s) => s.video_id !== song.video_id)].slice(0, 10));
    return null;
  });
  service.on("DELETE", /^\/v1\/me\/youtube-songs\/([^/]+)$/, (request, caller) => {
    lists.set(caller.member, of(caller.member).filter((s) => s.video_id !== request.match[1]));
    return null;
  });
  return lists;
}

export function installBackingCommands(fake: FakeHost, timers: FakeTimers): FakeBacking {
  let loadGeneration = 0;
  let songId = 0;
  let youtubeBusy = false;

  const pgm = (): Record<string, Json> => ({...((fake.snapshot.pgm ?? {}) as Record<string, Json>)});
  const room = (): Record<string, Json> | null => (fake.snapshot.room_state ?? null) as Record<string, Json> | null;
  const you = (): number | null => (typeof room()?.you === "number" ? (room()!.you as number) : null);

  // The own song as the room shares it once it plays; gone when unloaded.
  const show = (next: Record<string, Json>): void => {
    const patch: Record<string, Json> = {pgm: next};
    const r = room();
    const shared = (r?.pgm ?? null) as Record<string, Json> | null;
    if (r !== null && (shared === null || shared.owner === you())) {
      const own = next.music !== "" && next.song_id !== 0;
      const copy: Record<string, Json> = {...r};
      if (own) {
        const shared: Record<string, Json> = {owner: you()};
        for (const key of ["song_id", "music", "source", "playing", "position_s", "length_s"]) shared[key] = next[key] ?? null;
        copy.pgm = shared;
      }
      else delete copy.pgm;
      patch.room_state = copy;
    }
    fake.setState(patch);
  };

  const script = (stage: string, plan: DownloadScript, answer: () => Json): Promise<Json> =>
    new Promise((resolve, reject) => {
      let i = 0;
      const step = (): void => {
        if (i < plan.steps.length) {
          const [done, total] = plan.steps[i++]!;
          fake.send.youtube(stage, done, total);
          timers.setTimeout(step, plan.stepMs);
          return;
        }
        youtubeBusy = false;
        if (plan.error !== null) reject(plan.error);
        else {
          try {
            resolve(answer());
          } catch (e) {
            reject(e);
          }
        }
      };
      timers.setTimeout(step, plan.stepMs);
    });

  const backing: FakeBacking = {
    files: new Map([
      ["/home/member/音樂/慢歌.mp3", 4_200_000],
      ["/home/member/音樂/太大了.wav", MAX_PGM_FILE_BYTES + 1],
    ]),
    loadMs: 300,
    loadFails: null,
    lengthS: 200,
    pick: "/home/member/音樂/慢歌.mp3",
    tools: true,
    mb: 42,
    install: {steps: [[0, 100], [37, 100], [100, 100]], stepMs: 500, error: null},
    fetch: {steps: [[0, 0], [1_000_000, 4_000_000], [4_000_000, 4_000_000]], stepMs: 500, error: null},
    videos: new Map(),
    requests: [],
    shareOther(track) {
      const r = room();
      if (r === null) throw new Error("shareOther needs a room (preset.inRoom)");
      const copy: Record<string, Json> = {...r};
      if (track === null) delete copy.pgm;
      else copy.pgm = {source: "file", ...track};
      fake.setState({room_state: copy});
    },
    drop: (paths) => fake.send.drop(paths),
  };

  fake.engine.on("pgm.load_file", (_args, _fake, raw) => {
    const read = readArgs(raw, "PgmFile", {path: {type: "string", required: true}, name: {type: "string", nullable: true}, source: {type: "any"}});
    const path = read.path as string;
    const source = readSource(read.source);
    const size = backing.files.get(path);
    if (size === undefined) throw new EngineRefusal("failed", unreadable(path));
    if (size > MAX_PGM_FILE_BYTES) throw new EngineRefusal("failed", PGM_WORDS.tooLarge);
    const given = typeof read.name === "string" ? read.name.trim() : "";
    const title = (given !== "" ? given : path.slice(path.lastIndexOf("/") + 1)).slice(0, 80);
    const generation = ++loadGeneration;
    show({...pgm(), loading: title, error: null});
    timers.setTimeout(() => {
      if (generation !== loadGeneration) return;
      if (backing.loadFails !== null) show({...pgm(), loading: null, error: backing.loadFails});
      else show({...pgm(), loading: null, pending: {music: title, source}});
    }, backing.loadMs);
    return {};
  });

  fake.engine.on("pgm.control", (_args, _fake, raw) => {
    const c = readArgs(raw, "PgmCommand", {
      owner: {type: "u16", nullable: true},
      song_id: {type: "u32", nullable: true},
      play: {type: "boolean", nullable: true},
      seek: {type: "f64", nullable: true},
      unload: {type: "boolean", nullable: true},
      take: {type: "boolean", nullable: true},
      discard: {type: "boolean", nullable: true},
    });
    const given = (key: string): boolean => c[key] !== undefined && c[key] !== null;
    const others = given("owner") || given("song_id") || given("play") || given("seek") || given("unload");
    const inRoom = fake.snapshot.in_room === true && room() !== null;
    const playQueued = (take: boolean): void => {
      if (!inRoom) throw new EngineRefusal("failed", PGM_WORDS.notConnected);
      let now = pgm();
      if (take) {
        const queued = now.pending as {music: string; source: string} | null;
        if (!queued) throw new EngineRefusal("failed", PGM_WORDS.nothingQueued);
        now = {...now, music: queued.music, source: queued.source, pending: null, song_id: ++songId, position_s: 0, length_s: backing.lengthS, playing: false};
      }
      const length = now.length_s as number;
      if ((now.position_s as number) >= length) now.position_s = 0;
      now.playing = length !== 0;
      show(now);
    };
    if (c.take === true) {
      if (others || c.discard === true) throw new EngineRefusal("bad_command", PGM_WORDS.alone);
      playQueued(true);
      return {};
    }
    if (c.discard === true) {
      if (others) throw new EngineRefusal("bad_command", PGM_WORDS.alone);
      loadGeneration++;
      show({...pgm(), pending: null, loading: null, error: null});
      return {};
    }
    let now = pgm();
    if (c.unload === true) {
      now = {...now, music: "", playing: false, position_s: 0, length_s: 0, song_id: 0};
      show(now);
    }
    const seek = typeof c.seek === "number" && Number.isFinite(c.seek) ? c.seek : null;
    if (given("owner") && given("song_id")) {
      if (seek === null && !given("play")) throw new EngineRefusal("failed", PGM_WORDS.seekOrPlay);
      const r = room();
      if (!inRoom || r === null) throw new EngineRefusal("failed", PGM_WORDS.notConnected);
      const shared = (r.pgm ?? null) as Record<string, Json> | null;
      if (shared === null) throw new EngineRefusal("failed", PGM_WORDS.noShared);
      if (shared.owner !== c.owner || shared.song_id !== c.song_id) throw new EngineRefusal("failed", PGM_WORDS.songChanged);
      const length = Math.max(0, Number(shared.length_s) || 0);
      const at = seek === null ? null : Math.min(length, Math.max(0, seek));
      if (c.owner === you() && c.song_id === now.song_id) {
        if (at !== null) show({...now, position_s: at});
        return {};
      }
      if (r.hidden === true) throw new EngineRefusal("failed", PGM_WORDS.hiddenOthers);
      backing.requests.push({owner: c.owner, song_id: c.song_id, ...(at !== null ? {seek: at} : {}), ...(given("play") ? {play: c.play} : {})});
      // The owner's engine takes the request; its next report shows it.
      const next: Record<string, Json> = {...shared};
      if (at !== null) next.position_s = at;
      if (given("play")) next.playing = c.play as boolean;
      fake.setState({room_state: {...r, pgm: next}});
      return {};
    } else if (seek !== null) {
      const length = now.length_s as number;
      now = {...now, position_s: Math.min(length, Math.max(0, seek))};
      show(now);
    }
    if (c.play === false) show({...pgm(), playing: false});
    if (c.play === true) playQueued(false);
    return {};
  });

  fake.shell.on("app_pick_audio_file", () => backing.pick);

  fake.shell.on("youtube_status", () => {
    if (fake.appInfoOf().youtube !== true) throw YOUTUBE_WORDS.off;
    return {ready: backing.tools, mb: backing.tools ? 0 : backing.mb};
  });
  fake.shell.on("youtube_install", () => {
    if (fake.appInfoOf().youtube !== true) throw YOUTUBE_WORDS.off;
    if (youtubeBusy) throw YOUTUBE_WORDS.busy;
    youtubeBusy = true;
    return script("tool", backing.install, () => {
      backing.tools = true;
      return null;
    });
  });
  fake.shell.on("youtube_fetch", (args) => {
    if (fake.appInfoOf().youtube !== true) throw YOUTUBE_WORDS.off;
    if (!backing.tools) throw YOUTUBE_WORDS.toolsMissing;
    const id = shellVideoId(typeof args.url === "string" ? args.url : "");
    if (id === null) throw YOUTUBE_WORDS.notYoutube;
    if (youtubeBusy) throw YOUTUBE_WORDS.busy;
    youtubeBusy = true;
    return script("video", backing.fetch, () => {
      const video = backing.videos.get(id) ?? {title: `影片 ${id}`, path: `/tmp/tovalune-youtube/${id}.m4a`};
      if (!backing.files.has(video.path)) backing.files.set(video.path, 3_000_000);
      return {path: video.path, title: video.title};
    });
  });

  installYoutubeSongRoutes(fake.service);
  return backing;
}
