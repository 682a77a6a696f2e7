import {
  formatTrackTime,
  playback,
  progressPercent,
  progressText,
  statusError,
  type OwnPgm,
  type ShownTrack,
  type YoutubePhase,
} from "./backing_model";

// What the "伴奏機" player shows, worked out without the DOM from the shown
// track, the own track, the YouTube flow and the player's own flags. The view
// (backing_view.ts) writes these texts and flags, touching only what changed.

export const PLAYER_TEXTS = {
  section: "伴奏播放器",
  head: "伴奏機 ",
  you: "你",
  member: "團員",
  youtube: "YouTube",
  file: "本機檔案",
  playing: "播放中",
  ended: "已播完",
  paused: "已暫停",
  noSong: "尚未選歌",
  noTitle: "選擇音檔或貼上 YouTube 網址",
  progress: "伴奏播放進度",
  pause: "Ⅱ 暫停",
  play: "▶ 播放",
  menuButton: "選曲 ▾",
  menu: "選曲",
  menuYoutube: "貼 YouTube",
  menuFile: "選檔案",
  menuClear: "清除歌曲",
  menuClearTip: "清除你這台已選的歌曲",
  candidate: "待播放 ",
  onlyYou: "只有你看得到",
  cancel: "取消",
  insert: "插播這首",
  playThis: "播放這首",
  helpInsert: "按插播才會切換目前歌曲",
  helpPlay: "準備好了，按播放才開始",
  formTitle: "YouTube 網址",
  collapse: "收起",
  placeholder: "貼上 YouTube 網址",
  inputLabel: "YouTube 影片網址",
  recentLabel: "最近貼的歌",
  downloadLabel: "下載進度",
  load: "載入",
  loadTools: "下載小工具",
  loadVideo: "下載中",
  loadReading: "讀取中…",
  install: "下載",
  noInstall: "不要",
  installAsk: (mb: number) => `要下載 YouTube 小工具嗎？第一次使用約 ${mb} MB（yt-dlp、QuickJS）。`,
  statusTools: "下載 YouTube 小工具",
  statusVideo: "下載影片聲音",
  statusReading: "讀取音檔中…",
  deleteRecent: (title: string) => `刪除 ${title}`,
} as const;

export interface PlayerInput {
  track: ShownTrack;
  /** The track's owner's name (another member's track); null when unknown. */
  ownerName: string | null;
  own: OwnPgm;
  hidden: boolean;
  youtube: {available: boolean; phase: YoutubePhase; done: number; total: number; error: string | null; label: string | null; url: string; mb: number};
  busy: boolean;
  locked: boolean;
  editing: boolean;
  menuOpen: boolean;
  /** The slider's value while the user drags it; null otherwise. */
  dragging: number | null;
}

export interface PlayerView {
  source: string;
  owner: string;
  title: string;
  time: string;
  slider: {disabled: boolean; max: number; value: number | null};
  play: {text: string; playing: boolean; disabled: boolean};
  menu: {open: boolean; youtubeHidden: boolean; youtubeDisabled: boolean; fileDisabled: boolean; clearDisabled: boolean};
  candidate: {title: string; takeText: string; takeDisabled: boolean; help: string} | null;
  form: {locked: boolean; closeText: string; loadText: string; placeholder: string; progress: {percent: number | null} | null} | null;
  install: string | null;
  status: {text: string; error: boolean};
}

export function playerView(input: PlayerInput): PlayerView {
  const {track, own, youtube} = input;
  const state = playback(track);
  const titled = track.music !== null;
  const who = track.local ? PLAYER_TEXTS.you : (input.ownerName ?? PLAYER_TEXTS.member);
  const ownerLine = state === "none" ? PLAYER_TEXTS.noSong : `${who} · ${state === "playing" ? PLAYER_TEXTS.playing : state === "ended" ? PLAYER_TEXTS.ended : PLAYER_TEXTS.paused}`;
  const length = track.lengthS;
  const position = input.dragging ?? track.positionS;
  const playDisabled = !titled || (track.local ? input.hidden && !track.playing : input.hidden);
  const downloadingTools = youtube.phase === "tool";
  const progress = progressText(youtube.phase, youtube.done, youtube.total);

  let candidate: PlayerView["candidate"] = null;
  if (own.pending !== null) {
    candidate = {
      title: own.pending.music,
      takeText: titled ? PLAYER_TEXTS.insert : PLAYER_TEXTS.playThis,
      takeDisabled: input.busy || input.hidden,
      help: titled ? PLAYER_TEXTS.helpInsert : PLAYER_TEXTS.helpPlay,
    };
  }

  let form: PlayerView["form"] = null;
  if (youtube.available && input.editing) {
    const loadText =
      youtube.phase === "tool"
        ? PLAYER_TEXTS.loadTools + progress
        : youtube.phase === "video"
          ? PLAYER_TEXTS.loadVideo + progress
          : youtube.phase === "load" || own.loading !== null
            ? PLAYER_TEXTS.loadReading
            : PLAYER_TEXTS.load;
    const loading = own.loading !== null || youtube.phase === "load";
    form = {
      locked: input.locked,
      closeText: input.locked ? PLAYER_TEXTS.collapse : PLAYER_TEXTS.cancel,
      loadText,
      placeholder: input.locked ? (youtube.label ?? youtube.url) : PLAYER_TEXTS.placeholder,
      progress: input.locked || loading ? {percent: progressPercent(youtube.phase, youtube.done, youtube.total)} : null,
    };
  }

  const error = youtube.error ?? own.error;
  let status: PlayerView["status"];
  if (error !== null) status = {text: statusError(error, titled), error: true};
  else if (youtube.phase === "tool") status = {text: PLAYER_TEXTS.statusTools + progress, error: false};
  else if (youtube.phase === "video") status = {text: PLAYER_TEXTS.statusVideo + progress, error: false};
  else if (own.loading !== null || youtube.phase === "load") status = {text: PLAYER_TEXTS.statusReading, error: false};
  else status = {text: "", error: false};

  return {
    source: titled ? (track.source === "youtube" ? PLAYER_TEXTS.youtube : PLAYER_TEXTS.file) : "",
    owner: ownerLine,
    title: track.music ?? PLAYER_TEXTS.noTitle,
    time: `${formatTrackTime(position)} / ${formatTrackTime(length)}`,
    slider: {disabled: !titled || !(length > 0), max: length > 0 ? length : 1, value: input.dragging === null ? track.positionS : null},
    play: {text: track.playing ? PLAYER_TEXTS.pause : PLAYER_TEXTS.play, playing: track.playing, disabled: playDisabled},
    menu: {
      open: input.menuOpen,
      youtubeHidden: !youtube.available,
      youtubeDisabled: input.busy,
      fileDisabled: downloadingTools,
      clearDisabled: own.music === null || input.busy,
    },
    candidate,
    form,
    install: youtube.available && youtube.phase === "ask" ? PLAYER_TEXTS.installAsk(youtube.mb) : null,
    status,
  };
}
