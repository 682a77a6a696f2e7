import type {BackingPlayer, Deps} from "../areas";
import {BridgeError} from "../bridge/errors";
import {isHiddenRoom} from "../core/derived";
import {finite, members, record, roomState, text} from "../core/snapshot";
import {CANNOT_REACH} from "../core/state";
import {paintBacking} from "../gfx/state_sprites";
import {closePanel} from "../panels/panels";
import {BackingModel, bridgeCalls} from "./backing_flow";
import {
  TrackClock,
  formatTrackTime,
  machineSpriteKey,
  playback,
  menuPlacement,
  readSharedPgm,
  shownTrack,
  stepSelection,
  type ShownTrack,
} from "./backing_model";
import {playerView, type PlayerView} from "./backing_player";
import {buildPlayer, drawPlayer, drawRecent, selectRecent, setText, type PlayerElements} from "./backing_view";

// The backing-track player as the page runs it: the model over the bridge and
// the store, the player in the band tools' backing pane with its menu, its
// address form and the recent songs, the slider's drag, the room's paste and
// drops, and the machine's picture in the room.

/** What the player needs of the band tools. */
interface BandToolsPane {
  toolPane(key: string): HTMLElement | null;
  selectTool(key: string, options?: {focus?: boolean}): void;
  visibleTools(): string[];
}

/** The page's own file picker (no shell): what it accepts. */
export const FILE_TYPES = "audio/*,.mp3,.m4a,.aac,.wav,.aif,.aiff,.flac,.caf";

export interface BackingPlayerArea extends BackingPlayer {
  readonly model: BackingModel;
  /** The player's elements once built. */
  elements(): PlayerElements | null;
}

interface Seek {
  local: boolean;
  owner: number | null;
  songId: number | null;
}

function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (el === null || typeof el.closest !== "function") return false;
  return el.isContentEditable || el.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']") !== null;
}

export function createBackingPlayer(deps: Deps, options: {tools?: BandToolsPane} = {}): BackingPlayerArea {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const tools: BandToolsPane = options.tools ?? {
    toolPane: (key) => deps.area("bandTools").toolPane(key),
    selectTool: (key, o) => deps.area("bandTools").selectTool(key, o),
    visibleTools: () => deps.area("bandTools").visibleTools(),
  };
  const cannot = (): Promise<never> => Promise.reject(new BridgeError(CANNOT_REACH));

  let youtubeOn = false;
  // Asked when the player is first shown; without an answer the build counts as one without YouTube.
  let asked = false;
  const askYoutube = (): void => {
    if (asked) return;
    asked = true;
    Promise.resolve()
      .then(() => deps.appInfo.info())
      .then(
        (info) => void (youtubeOn = info?.youtube === true),
        (e: unknown) => bridge.logError("伴奏 YouTube", e),
      );
  };

  const roomShown = (): boolean => deps.area("scenes").world?.mode === "room";
  const roomId = (): number | null => (roomShown() ? (bridge.native ? (finite(store.state?.room_id) ?? 0) : 0) : null);
  const account = (): string | null => (store.state?.signed_in === true ? text(record(store.state?.account)?.account_id) : null);
  const you = (): number | null => finite(roomState(store.state)?.you);
  const hidden = (): boolean => isHiddenRoom(store);

  let fileInput: HTMLInputElement | null = null;
  const openFileInput = (): void => {
    if (fileInput === null) {
      fileInput = doc.createElement("input");
      fileInput.type = "file";
      fileInput.accept = FILE_TYPES;
      fileInput.hidden = true;
      fileInput.addEventListener("change", () => {
        const file = fileInput?.files?.[0];
        if (file) model.localFile(file.name);
        if (fileInput) fileInput.value = "";
      });
      doc.body.appendChild(fileInput);
    }
    fileInput.click();
  };

  // The sidebar draws the player every frame: a change waits for it.
  function changed(): void {}

  const model = new BackingModel({
    clock,
    ...bridgeCalls(bridge, cannot),
    engineState: () => store.state,
    notice: (line) => deps.area("hallNotice").show(line),
    roomId,
    account,
    youtubeAvailable: () => youtubeOn,
    openFileInput,
    changed,
  });

  if (bridge.native) {
    bridge.onYoutubeProgress((event) => model.progress(event)).catch((e: unknown) => bridge.logError("伴奏進度", e));
  }

  // ---- the player's own state ---------------------------------------------

  let el: PlayerElements | null = null;
  let editing = false;
  let menuOpen = false;
  let seeking: Seek | null = null;
  let dragValue: number | null = null;
  let urlJob: {id: number; room: number | null; text: string} | null = null;
  let recentOpen = false;
  let recentSel = -1;
  let recentKey = "";
  let recentShown = false;
  const trackClock = new TrackClock();

  const track = (now: number = clock.now()): ShownTrack => shownTrack(readSharedPgm(roomState(store.state)?.pgm), model.pgm(), you(), trackClock, now);

  const ownerName = (owner: number | null): string | null => {
    if (owner === null) return null;
    const member = members(roomState(store.state))?.find((m) => record(m) !== null && m.id === owner);
    return text(member?.name);
  };

  const view = (): PlayerView => {
    const t = track();
    const yt = model.youtube;
    return playerView({
      track: t,
      ownerName: ownerName(t.owner),
      own: model.pgm(),
      hidden: hidden(),
      youtube: {available: youtubeOn, phase: yt.phase, done: yt.done, total: yt.total, error: yt.error, label: yt.label, url: yt.url, mb: yt.mb},
      busy: model.busy(),
      locked: model.locked(),
      editing,
      menuOpen,
      dragging: dragValue,
    });
  };

  const recentVisible = (): boolean =>
    youtubeOn && editing && recentOpen && model.youtube.recent.length > 0 && el !== null && el.input.value === "" && !model.busy() && !model.locked();

  const openRecent = (): void => {
    if (recentOpen) return;
    recentOpen = true;
    recentSel = -1;
    changed();
  };
  const closeRecent = (): void => {
    if (!recentOpen) return;
    recentOpen = false;
    recentSel = -1;
    changed();
  };

  // ---- drawing -----------------------------------------------------------

  const drawRecentList = (): void => {
    if (el === null) return;
    const shown = recentVisible();
    const key = JSON.stringify(model.youtube.recent);
    const redraw = shown && (!recentShown || key !== recentKey);
    if (redraw) {
      drawRecent(el, model.youtube.recent);
      recentKey = key;
      if (recentSel >= model.youtube.recent.length) recentSel = -1;
    }
    if (shown !== recentShown) {
      recentShown = shown;
      el.recent.hidden = !shown;
      el.input.setAttribute("aria-expanded", shown ? "true" : "false");
    }
    if (redraw) {
      // Under the input: its bottom less one, its left and width (placed when
      // drawn; a resize closes the list).
      const box = el.input.getBoundingClientRect();
      const parent = (el.recent.offsetParent as HTMLElement | null)?.getBoundingClientRect() ?? {left: 0, top: 0};
      el.recent.style.top = `${Math.round(box.bottom - 1 - parent.top)}px`;
      el.recent.style.left = `${Math.round(box.left - parent.left)}px`;
      el.recent.style.width = `${Math.round(box.width)}px`;
    }
    selectRecent(el, shown ? recentSel : -1);
  };

  const followUrlJob = (): void => {
    if (urlJob === null || el === null) return;
    if (model.generation !== urlJob.id || roomId() !== urlJob.room) {
      urlJob = null;
      return;
    }
    const loaded = model.youtube.loaded;
    if (loaded?.generation === urlJob.id && store.state !== loaded.state && model.pgm().pending?.source === "youtube") {
      if (el.input.value === urlJob.text) el.input.value = "";
      urlJob = null;
      changed();
    }
  };

  const refreshBackingPlayer = (): void => {
    if (el === null) return;
    followUrlJob();
    const v = view();
    drawPlayer(el, v);
    if (dragValue !== null) setText(el.time, `${formatTrackTime(dragValue)} / ${formatTrackTime(v.slider.max)}`);
    drawRecentList();
  };

  // ---- the menu ----------------------------------------------------------

  const menuItems = (): HTMLButtonElement[] => (el === null ? [] : [el.menuYoutube, el.menuFile, el.menuClear].filter((b) => !b.hidden && !b.disabled));

  const placeMenu = (): void => {
    if (el === null) return;
    const button = el.menuButton.getBoundingClientRect();
    const sidebar = el.root.closest("#sidebar, .sidebar")?.getBoundingClientRect() ?? null;
    const at = menuPlacement(button, sidebar, {width: win.innerWidth, height: win.innerHeight}, el.menu.offsetHeight || 96);
    el.menu.style.left = `${Math.round(at.left)}px`;
    el.menu.style.top = `${Math.round(at.top)}px`;
    el.menu.style.width = `${Math.round(at.width)}px`;
  };

  const openMenu = (): void => {
    if (el === null) return;
    menuOpen = true;
    refreshBackingPlayer();
    placeMenu();
    menuItems()[0]?.focus();
  };

  const closeBackingMenu = (opts: {focusButton?: boolean} = {}): void => {
    if (menuOpen) {
      menuOpen = false;
      if (el !== null) refreshBackingPlayer();
    }
    if (opts.focusButton) el?.menuButton.focus();
  };

  // ---- actions -----------------------------------------------------------

  const closeForm = (): void => {
    editing = false;
    closeRecent();
    refreshBackingPlayer();
  };

  const post = (body: Record<string, unknown>): void => {
    if (!bridge.native) return;
    bridge.api("/api/pgm", body).catch((e: unknown) => deps.area("hallNotice").show(e instanceof Error ? e.message : String(e)));
  };

  const startUrl = (): void => {
    if (el === null || !youtubeOn || model.busy() || model.locked()) return;
    const typed = el.input.value;
    const before = model.generation;
    model.loadYoutube(typed);
    if (model.generation !== before) urlJob = {id: model.generation, room: roomId(), text: typed};
    closeRecent();
    refreshBackingPlayer();
  };

  const loadRecentAt = (videoId: string): void => {
    closeRecent();
    if (!youtubeOn || model.busy()) return;
    model.playRecent(videoId);
    refreshBackingPlayer();
  };

  const action = (key: string, target: HTMLElement): void => {
    const t = track();
    const own = model.pgm();
    switch (key) {
      case "menu":
        if (menuOpen) closeBackingMenu();
        else openMenu();
        return;
      case "file":
        closeBackingMenu({focusButton: true});
        if (model.youtube.phase !== "tool") void model.pickFile();
        return;
      case "youtube":
        closeBackingMenu();
        if (!youtubeOn || model.busy()) return;
        editing = true;
        void model.loadRecent();
        refreshBackingPlayer();
        el?.input.focus();
        openRecent();
        refreshBackingPlayer();
        return;
      case "recent": {
        const id = target.getAttribute("data-video");
        if (id !== null) loadRecentAt(id);
        return;
      }
      case "recent-del": {
        const id = target.getAttribute("data-video");
        if (id !== null) void model.removeRecent(id);
        recentSel = -1;
        changed();
        return;
      }
      case "url-close":
        closeForm();
        return;
      case "play":
        if (t.music === null) return;
        if (t.local) {
          if (!hidden() || t.playing) model.command({play: !t.playing});
        } else if (!hidden() && t.owner !== null && t.songId !== null) {
          post({owner: t.owner, song_id: t.songId, play: !t.playing});
        }
        refreshBackingPlayer();
        return;
      case "take":
        if (own.pending === null || hidden() || model.busy()) return;
        editing = false;
        closeRecent();
        model.command({take: true});
        refreshBackingPlayer();
        return;
      case "cancel":
        model.cancel();
        refreshBackingPlayer();
        return;
      case "clear":
        closeBackingMenu({focusButton: true});
        if (own.music !== null && !model.busy()) model.command({unload: true});
        return;
      case "install":
        if (model.youtube.phase === "ask") void model.installTools();
        return;
      case "cancel-install":
        model.dismissInstall();
        return;
    }
  };

  // ---- seeking -------------------------------------------------------------

  const beginSeek = (): void => {
    const t = track();
    seeking = {local: t.local, owner: t.owner, songId: t.songId};
  };

  const endSeek = (): void => {
    if (el === null) return;
    const value = Number(el.slider.value);
    const from = seeking ?? {local: track().local, owner: track().owner, songId: track().songId};
    seeking = null;
    dragValue = null;
    const t = track();
    if (Number.isFinite(value) && t.music !== null) {
      const at = Math.min(Math.max(0, value), t.lengthS);
      if (from.local && t.local) model.command({seek: at});
      else if (!from.local && !t.local && from.owner === t.owner && from.songId === t.songId && t.owner !== null && t.songId !== null) {
        post({owner: t.owner, song_id: t.songId, seek: at});
      }
    }
    refreshBackingPlayer();
  };

  // ---- building ------------------------------------------------------------

  const wire = (p: PlayerElements): void => {
    p.root.addEventListener("click", (event) => {
      const target = (event.target as HTMLElement | null)?.closest?.("[data-backing]") as HTMLElement | null;
      if (target === null || (target as HTMLButtonElement).disabled) return;
      action(target.getAttribute("data-backing") ?? "", target);
    });
    p.slider.addEventListener("pointerdown", beginSeek);
    p.slider.addEventListener("input", () => {
      if (seeking === null) beginSeek();
      dragValue = Number(p.slider.value);
      refreshBackingPlayer();
    });
    p.slider.addEventListener("change", endSeek);
    win.addEventListener("pointerup", () => {
      if (seeking !== null && dragValue === null) seeking = null;
    });
    p.form.addEventListener("submit", (event) => {
      event.preventDefault();
      startUrl();
    });
    p.input.addEventListener("keydown", (event) => {
      if (event.isComposing) return;
      const songs = model.youtube.recent;
      const listable = songs.length > 0 && p.input.value === "" && !model.busy() && !model.locked();
      if ((event.key === "ArrowDown" || event.key === "ArrowUp") && listable) {
        event.preventDefault();
        openRecent();
        recentSel = stepSelection(recentSel, songs.length, event.key === "ArrowDown" ? 1 : -1);
        refreshBackingPlayer();
        return;
      }
      if (event.key === "Enter" && recentShown && recentSel >= 0 && songs[recentSel]) {
        event.preventDefault();
        loadRecentAt(songs[recentSel]!.videoId);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        if (recentShown) closeRecent();
        else closeForm();
        refreshBackingPlayer();
      }
    });
    p.form.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && event.target !== p.input && !event.isComposing) {
        event.preventDefault();
        closeForm();
      }
    });
    const openIfEmpty = (): void => {
      if (p.input.value === "") {
        openRecent();
        refreshBackingPlayer();
      }
    };
    p.input.addEventListener("focus", openIfEmpty);
    p.input.addEventListener("click", openIfEmpty);
    p.input.addEventListener("input", () => {
      if (p.input.value === "") openRecent();
      else closeRecent();
      refreshBackingPlayer();
    });
    p.input.addEventListener("blur", (event) => {
      const next = (event as FocusEvent).relatedTarget as Node | null;
      if (next !== null && p.recent.contains(next)) return;
      closeRecent();
      refreshBackingPlayer();
    });
    // A press in the list keeps the focus in the input.
    p.recent.addEventListener("pointerdown", (event) => event.preventDefault());
    p.recent.addEventListener("mousedown", (event) => event.preventDefault());
    p.menu.addEventListener("keydown", (event) => {
      const items = menuItems();
      const at = items.indexOf(doc.activeElement as HTMLButtonElement);
      const go = (i: number): void => {
        event.preventDefault();
        items[(i + items.length) % items.length]?.focus();
      };
      if (items.length === 0) return;
      if (event.key === "ArrowDown") go(at + 1);
      else if (event.key === "ArrowUp") go(at < 0 ? items.length - 1 : at - 1);
      else if (event.key === "Home") go(0);
      else if (event.key === "End") go(items.length - 1);
      else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closeBackingMenu({focusButton: true});
      } else if (event.key === "Tab") closeBackingMenu();
    });
    p.menuButton.addEventListener("keydown", (event) => {
      if (event.key === "ArrowDown" && !menuOpen) {
        event.preventDefault();
        openMenu();
      } else if (event.key === "Escape" && menuOpen) {
        event.preventDefault();
        event.stopPropagation();
        closeBackingMenu({focusButton: true});
      }
    });
  };

  const pressOutside = (event: Event): void => {
    if (el === null || !menuOpen) return;
    const target = event.target as Node | null;
    if (target !== null && (el.menu.contains(target) || el.menuButton.contains(target))) return;
    closeBackingMenu();
  };
  doc.addEventListener("pointerdown", pressOutside, true);
  // A scroll of the tools body (any box holding the player) closes it too.
  doc.addEventListener(
    "scroll",
    (event) => {
      const box = event.target as Node | null;
      if (el !== null && menuOpen && box !== null && box !== el.menu && box.contains?.(el.root)) closeBackingMenu();
    },
    true,
  );
  win.addEventListener("resize", () => {
    closeBackingMenu();
    closeRecent();
    if (el !== null) refreshBackingPlayer();
  });

  // Paste anywhere in the room but a text field, or a press a widget already took, loads a YouTube address.
  doc.addEventListener("paste", (event) => {
    if (event.defaultPrevented || !roomShown() || !youtubeOn || model.busy() || model.locked() || isTextField(event.target)) return;
    const pasted = event.clipboardData?.getData("text") ?? "";
    if (pasted.trim() === "") return;
    model.loadYoutube(pasted);
    refreshBackingPlayer();
  });
  // Browser drops in the room: the page's own (the shell's come as file-drop events).
  doc.addEventListener("dragover", (event) => {
    if (roomShown()) event.preventDefault();
  });
  doc.addEventListener("drop", (event) => {
    if (!roomShown()) return;
    event.preventDefault();
    const file = event.dataTransfer?.files?.[0];
    if (file && !bridge.native) model.localFile(file.name);
  });

  const showBackingPlayer = (pane?: HTMLElement | null): void => {
    const target = pane === undefined ? tools.toolPane("backing") : pane;
    if (target === null) return;
    askYoutube();
    if (el === null) {
      el = buildPlayer(doc);
      wire(el);
    }
    if (el.root.parentElement !== target) target.appendChild(el.root);
    refreshBackingPlayer();
  };

  const painted = new Set<string>();

  return {
    model,
    elements: () => el,
    showBackingPlayer,
    shownTrack: (now) => track(now),
    refreshBackingPlayer: () => {
      if (el === null) showBackingPlayer();
      else refreshBackingPlayer();
    },
    closeBackingMenu,
    openBackingTab() {
      if (!roomShown() || !tools.visibleTools().includes("backing")) return;
      closePanel();
      tools.selectTool("backing");
      showBackingPlayer();
      if (el === null) return;
      el.root.scrollIntoView?.({block: "nearest"});
      (el.play.disabled ? el.menuButton : el.play).focus();
    },
    cancelBackingJob: () => model.leaveRoom(),
    loadDropped(path) {
      if (bridge.native && roomShown()) void model.loadPath(path);
    },
    backingStatus: () => playback(track()),
    backingHasMusic: () => model.pgm().music !== null,
    machineSprite() {
      const pgm = model.pgm();
      const key = machineSpriteKey(pgm);
      if (!painted.has(key)) {
        painted.add(key);
        const head = key.split("-")[3]!;
        paintBacking(key, {file: pgm.music !== null, playing: pgm.playing, head: head === "x" ? null : Number(head) - 7});
      }
      return key;
    },
  };
}
