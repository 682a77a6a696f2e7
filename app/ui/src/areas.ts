import type {Bridge, EngineState, MotionSampler as MergeHook} from "./bridge/bridge";
import {createRecording} from "./band/record_area";
import {createBackingPlayer} from "./band/backing_area";
import type {Playback, ShownTrack} from "./band/backing_model";
import type {RecordingInfo} from "./band/record_model";
import {createBandTools} from "./band/tools_area";
import type {MetronomeState} from "./world/animations";
import type {Clock} from "./core/clock";
import type {Layout} from "./core/layout";
import type {InputHints, PageState} from "./core/state";
import type {PageStorage} from "./core/storage";
import type {VersionLabel} from "./core/version";
import type {AppInfoCache} from "./host/app_info";
import {MotionSampler} from "./packs/motion";
import type {Dolls} from "./doll/figure";
import {pageDolls} from "./doll/page_dolls";
import {LookKeeper} from "./look/persistence";
import {createBootArea, type BootArea} from "./screens/boot_area";
import type {SceneTable} from "./screens/startup";
import {createStartup} from "./screens/startup_area";
import {createHall} from "./hall/hall_page";
import {createKeyCapture, type KeyCapture} from "./world/key_capture";
import {createHallPresence} from "./hall/presence";
import {createHallDialogs} from "./hall/dialogs";
import {createEntryDialogs} from "./hall/entry_dialogs";
import {createPrepScene} from "./hall/prep_area";
import {createHallNotice, createScenes} from "./world/scenes_area";
import type {World} from "./world/world";
import type {Character} from "./world/character";
import type {Direction} from "./world/scene";
import {createRoomEntry} from "./room/room_area";
import {createHeader, createRoomSidebar} from "./room/sidebar_area";
import {createRoomRoles} from "./room/roles_area";
import {createRoomExit} from "./room/exit_area";
import {createSeats} from "./room/seats_area";
import {createLiveControls, type LiveControls} from "./room/live_area";
import {createMixerModes, type MixerModes} from "./audio-ui/mixer_modes";
import type {Seat} from "./core/snapshot";
import {createLobbyChat} from "./social/lobby_area";
import type {LobbyChat} from "./social/lobby_model";
import type {ChimeRule} from "./social/chime";
import {createRoomChat, type RoomChat} from "./social/room_chat_area";
import {createEmotes} from "./room/emotes_area";
import type {EmoteFrom, EmoteKind} from "./room/emotes";
import type {Box as FrameBox, Ctx as FrameCtx, EmoteScene} from "./world/frame";
import {createAudioSetup, createInputHints} from "./audio-ui/audio_setup_area";
import {createLinkRating} from "./audio-ui/link_rating_area";
import {createBlockList} from "./blocks/block_panel";
import {createMixerModel} from "./audio-ui/mixer_model_area";
import {createMixerStrip} from "./audio-ui/mixer_strip";
import {createSolo} from "./audio-ui/solo_area";
import type {SoloAction} from "./audio-ui/solo";
import {createDawPlugin} from "./daw/daw_area";
import type {Band, LinkRatingResult, LinkTooltipEntry, RatedMember, Level, ChannelRow, ChannelSettings, RoomSpace, MixerMember, MixerTrack, MemberBar} from "./audio-ui/mixer_types";
import type {RolePanels, RoomRole, ShowList, ViewContext} from "./room/view_types";
import {type EntryFrom, type HallDialogKind, type HallDialogState, type HallForm, type HallRoom} from "./hall/hall_state";

// The page's areas, each made by its create…(deps) on first use: an area may
// name another that is made after it, as long as it asks only when it runs.
// An area not built yet is a placeholder: each operation answers a declared
// neutral value and says once, in the engine's log, that it was reached.

export interface Startup {
  startPage(): void;
}

/** What start-up and the screens need of the world frame (scenes, canvas fitting, frame loop). */
export interface Scenes {
  /** The page's one world: its scene, characters, notice line and walking keys. */
  readonly world: World;
  buildSceneTable(): SceneTable;
  storeSceneTable(table: SceneTable): void;
  switchScene(name: string): void;
  fitCanvas(): void;
  startFrameLoop(now: number): void;
  /** The canvas transform's scale: the display's scale times the zoom. */
  displayScale(): number;
  /** Where a cell of the scene was last drawn, in the canvas's own pixels; null before a frame. */
  cellBox(x: number, y: number): {x: number; y: number; size: number} | null;
  dismissNotice(): void;
  /** Forgets the held walking keys (a screen took the keyboard). */
  releaseWalkKeys(): void;
  /** The room layout the canvas was last fitted with; null when the last fit was not the room's. */
  roomLayout(): Layout | null;
}

/** The hall page: its per-frame step, the room list and the ways into a room. */
export interface Hall {
  /** Every animation frame; also drawn once when the boot screen goes. */
  hallFrame(): void;
  /** The hall flag set and the decor editor off. */
  hallVisible(): boolean;
  enterRoomFromCard(room: HallRoom, from: EntryFrom): void;
  enterOwnRoom(code: string, from: EntryFrom): void;
  joinByCode(code: string, bannerText: string, from: EntryFrom, asGm?: boolean): Promise<void>;
  joinWithBanner(body: Record<string, unknown>, bannerText: string, onSuccess?: () => void, onError?: (error: Error) => void): Promise<void>;
  forgetClosedRoom(id: number): void;
}

/** The hall's dialog frame, its shared form and the dialogs it registers. */
export interface HallDialogs {
  readonly state: HallDialogState;
  readonly form: HallForm;
  openHallDialog(kind: HallDialogKind, from?: EntryFrom, options?: Record<string, unknown>): void;
  closeHallDialog(byUser: boolean): void;
  openCloseRoomDialog(roomId: number, asGM: boolean): void;
  /** Called first by the hall's keys while a dialog is open: whether it used the key. */
  hallDialogKey(event: KeyboardEvent): boolean;
  /** Every animation frame for the life of the page. */
  frameStep(now: number): void;
  /** The one-time community invitation, checked when the hall shows. */
  checkCommunity(): void;
  /** What the preparation scene will show once an opening is reported; `fromOwnRoom`: its end closes the dialog. */
  rememberScene(info: PrepSceneInfo, fromOwnRoom: boolean): void;
}

/** The hall's presence, first-visit tips, line icons, instrument picker and audio readout. */
export interface HallPresence {
  enterHall(): void;
  leaveHall(): void;
  updateHallPresence(): void;
  /** The hall flag set and the decor editor off. */
  hallShows(): boolean;
  hallShowsDeviceClass(): boolean;
  /** Decided once per page when the hall is first entered. */
  firstVisit(): boolean;
  startDecorating(): void;
  renderHallTips(): void;
  /** Whether the tip is on screen (the help button opens the help "from the tip" then). */
  tipShowing(id: HallTipId): boolean;
  /** The tip is done with: closed, or its button used. */
  markTipSeen(id: HallTipId): void;
  /** The 24 × 24 line icon (class "hall-icon") in the current text colour. */
  hallIcon(name: HallIconName): Element;
  setHallAction(button: HTMLElement, icon: HallIconName, label: string): void;
  toggleInstrumentPicker(): void;
  closeInstrumentPicker(focusButton: boolean): void;
  instrumentPickerKey(event: KeyboardEvent): boolean;
  showHallInstrument(element: HTMLElement, code: string): void;
  deviceLine(state: EngineState): string;
  latencyText(state: EngineState): string;
  inputLevel(state: EngineState): number | null;
  meterCells(): HTMLElement;
  updateMeter(element: HTMLElement, dB: number | null): void;
}

export type HallTipId = "help-tip" | "wardrobe-tip";

export type HallIconName = "shirt" | "guitar" | "sofa" | "plus" | "enter-room" | "invite-code" | "users" | "clock" | "pin" | "lock";

/** Room entry's part in start-up and the screens. */
export interface RoomEntry {
  /** Seat tidy-up, the room's metronome with its beat age and, 100 ms later, the move poll. */
  afterHandshake(): void;
  inRoom(): boolean;
  /** The transition into the room after a successful join or open. */
  enterRoom(options: {create: boolean; capacity?: number; from: EntryFrom; seat?: string}): void;
  /** Whether the entry transition is running. */
  entering(): boolean;
  /** The world's scene switch: presence after it, the live notice's room forgotten on leaving. */
  sendPresence(): void;
  leavingRoom(): void;
  /** Where the own figure starts in the room: the spawn, or beside it when another member stands there. */
  ownStart(spawn: readonly [number, number, Direction]): readonly [number, number, Direction];
  /** The world's update: the member figures every frame, the own move after each step, the others' steps. */
  syncRoster(now: number): void;
  sendMove(): void;
  stepOther(actor: Character, now: number): void;
  /** Every frame: whether the input is captured, with the microphone permission hint. */
  syncAudioCapture(now: number): void;
  /** The time-up notice (the room clock shows it too). */
  showTimeUp(): void;
}

/** The invite-code and entry dialogs inside the hall's dialog frame, and the audio block the open form shows too. */
export interface EntryDialogs {
  /** The entry dialog for another's room (or an own room without its code); an invitation passes `invite`. */
  openEntryDialog(room: HallRoom, from: EntryFrom, options?: {invited?: boolean; invite?: boolean; code?: string}): void;
  /** The join and entry dialogs' own steps inside the hall's dialog frame (`box` is the dialog). */
  initHallDialog(kind: RoomEntryDialog, box: HTMLElement, options: Record<string, unknown>): void;
  renderHallDialog(kind: RoomEntryDialog, box: HTMLElement): void;
  hallDialogEnter(kind: RoomEntryDialog): void;
  /** A `data-hall` action (or "seat" for a `data-seat` button) of these dialogs. */
  hallDialogAction(kind: RoomEntryDialog, action: string, target: HTMLElement): void;
  hallDialogClosed(kind: RoomEntryDialog, byUser: boolean): void;
  /** Every animation frame while the dialog shows. */
  tickHallDialog(kind: RoomEntryDialog): void;
  /** The entry dialog shows its player area, or the open form is open: the engine's capture stays on. */
  hallDialogWantsAudio(): boolean;
  /** The entry dialog's chosen seat needs an invite code. */
  entryNeedsCode(): boolean;
  /** The audio block (short form) in the open form's `.hall-open-audio`, rendered and ticked with it. */
  renderOpenAudio(element: HTMLElement): void;
  tickOpenAudio(element: HTMLElement): void;
}

/** The scene that replaces the open form while the service prepares the room, and its opening sound. */
export interface PrepScene {
  /** Inside the member's gesture: the opening sound may play later. */
  unlockOpeningSound(): void;
  /** What the preparation scene shows while the service prepares a room. */
  setPrepScene(info: PrepSceneInfo): void;
  /** The open form's "copy-code" and "toggle-sound". */
  action(action: string, target: HTMLElement): void;
  /** Switches the open dialog `box` into scene mode with the invite box for `code`, and starts the scene and its sound. */
  startScene(box: HTMLElement, info: PrepSceneInfo, code: string): void;
  /** Draws the scene at `seconds` since the opening began. */
  drawScene(seconds: number): void;
  /** Stops the scene and its sound, back to the form. */
  endScene(): void;
  sceneRunning(): boolean;
}

export type RoomEntryDialog = "join" | "entry";

export interface PrepSceneInfo {
  theme: string;
  layout: unknown[];
  public: boolean;
  name: string;
}

export interface Header {
  /** Every animation frame, and once at start: redrawn only when what it shows changed. */
  refreshHeader(): void;
}

/** The sidebar beside the room map: title, clock, chat, tools, the room's buttons; it hands the band to the strip. */
export interface RoomSidebar {
  /** The room scene is current. */
  sidebarShown(): boolean;
  /** Follows the scene: the page's "studio" mode, the canvas refit and the text sized on a change; whether it shows. */
  sidebarVisibility(): boolean;
  /** Every animation frame once the scene table exists. */
  refreshSidebar(now: number): void;
  /** A `data-sb` key's action; a key the view's sidebar list lacks is ignored. */
  sidebarAction(key: string): void;
  sizeSidebarText(): void;
  roomTitle(): string;
  /** Whether room `id` is public as the service told the sidebar; null before it answered (or when it failed). */
  roomPublic(id: number): boolean | null;
  /** Copies the invitation with the room code; the notice line tells how it went. */
  copyInvite(): Promise<void>;
}

export interface HallNotice {
  show(text: string): void;
  /** The notice line's text while one waits, else null. */
  current(): string | null;
  /** Closes every dialog and panel over the page. */
  closeDialogs(): void;
}

/** The audio set-up dialogs: the "setup" and "setup-info" device panels, registered when the area is made. */
export interface AudioSetup {
  /** Registers the panels; made with the world's canvas, so every openPanel("setup") finds them. */
  register(): void;
}

/** The block list: the "blocked" device panel, registered when the area is made. */
export interface BlockList {
  register(): void;
}

/** The DAW plug-in: the offer banner that follows every state, and the installer. */
export interface DawPlugin {
  /** Starts following the engine's offer (once; later calls do nothing). */
  follow(): void;
  /** Whether the shell can install the plug-in (its app_info.daw_plugin). */
  installable(): boolean;
  /** Installs it through the shell, with its notices. */
  install(): Promise<void>;
}

/** The recording bar and its settings panel. */
export interface Recording {
  /**
   * Builds or refreshes the bar in `pane` (the band tools' record tab; left
   * out, the band tools' own record pane); nothing without a pane.
   */
  recordBar(pane?: HTMLElement | null): void;
  openRecordPanel(): void;
  closeRecordPanel(): void;
  recordPanelOpen(): boolean;
  /** The recording the bar shows (the engine's, or the prototype's sample); null before one. */
  recordingInfo(): RecordingInfo | null;
}

/** The band tools above the sidebar's chat: the tab panel, the metronome with its bar and canvas panel. */
export interface BandTools {
  /** The pane of a tab ("backing", "metro", "record"), the panel built on first use; null for another key. */
  toolPane(key: string): HTMLElement | null;
  /** Only a visible tab; leaving the metronome's commits a tempo being typed. */
  selectTool(key: string, options?: {focus?: boolean}): void;
  /** Every frame while the sidebar shows: visibility and the tabs' statuses. */
  refreshTools(): void;
  /** The sidebar hid: back to the backing tab, a tempo being typed cancelled. */
  resetTools(): void;
  visibleTools(): string[];
  /** Every frame while the sidebar shows. */
  refreshMetroBar(): void;
  /** "minus", "plus", "tap", "start", "stop", "settings" or "tempo". */
  metroAction(key: string): void;
  /** What the room's metronome object swings by. */
  metronomeState(): MetronomeState | null;
  metronomePanelOpen(): boolean;
  closeMetronomePanel(): void;
}

/** The backing-track player in the band tools' backing pane, and the machine in the room. */
export interface BackingPlayer {
  /** Builds the player on first use in `pane` (left out: the band tools' backing pane); nothing without a pane. */
  showBackingPlayer(pane?: HTMLElement | null): void;
  /** The room object's use: the backing tab selected, the player in view, its play (or menu) button focused. */
  openBackingTab(): void;
  /** The room's shared track, its position moved on to `now`, or the own one. */
  shownTrack(now: number): ShownTrack;
  /** Every frame from the sidebar (builds the player on first use). */
  refreshBackingPlayer(): void;
  closeBackingMenu(options?: {focusButton?: boolean}): void;
  /** Leaving the room: the load in hand is dropped, a download under way forgotten. */
  cancelBackingJob(): void;
  /** The own track has a song (the prototype's mix shows the machine then). */
  backingHasMusic(): boolean;
  /** The machine's picture key, painted on first use. */
  machineSprite(): string;
  /** A file dropped on the window (the shell's path) while the room shows: loaded like a picked one. */
  loadDropped(path: string): void;
  /** The shown track's state, for the backing tab's status. */
  backingStatus(): Playback;
}

/** The link ratings of the room's members: the service's thresholds, calm lights, labels, tooltips and network texts. */
export interface LinkRating {
  /** Every second: back to the defaults while signed out; the service's thresholds loaded once per sign-in. */
  loadThresholds(): void;
  /** The room's band members rated at `now`; the smoothing state is kept with the room it belongs to. */
  rateMembers(now: number): LinkRatingResult;
  rateLatency(ms: number | null): Level | null;
  linkTooltip(entry: LinkTooltipEntry): string;
  /** The "sb-link-ico" span: up and down arrows with their bars. */
  linkIcon(row: RatedMember): HTMLElement;
  /** Kind, place and provider joined with " · "; "" when nothing is known. */
  networkText(kind: unknown, geo: unknown): string;
  /** The 12 × 12 network icon (wired, wifi, mobile, hotspot), drawn unsmoothed; null for another kind. */
  networkIcon(kind: unknown): HTMLCanvasElement | null;
}

/** The monitor mix's model: channels, room sound, master, members, meters, and the mixer sprite. */
export interface MixerModel {
  channelRows(): ChannelRow[];
  channel(source: string): ChannelSettings;
  setChannel(source: string, changes: Partial<ChannelSettings>): void;
  space(): RoomSpace;
  setSpace(changes: Partial<RoomSpace>): void;
  masterDb(): number;
  masterMute(): boolean;
  setMaster(changes: {db?: number; mute?: boolean}): void;
  soundFlowing(id: string): boolean;
  mixerMembers(): MixerMember[];
  queueMixerChange(track: MixerTrack): void;
  flushMixerChange(): void;
  /** Every frame: the meters fall, and rise from a state object not seen before. */
  advanceMeters(now: number): void;
  /** The displayed level of "master", "live-master", "me" or a source, in dB (floor −60). */
  meterLevel(key: string): number;
  /** Whether a master key's clip hold is newer than the last meter frame. */
  meterClip(key: string): boolean;
  /** A member's level bar in the audience view; null when it has none. */
  memberBar(memberId: number): MemberBar | null;
  /** Repaints the "mixer" sprite when the channels changed; its key. */
  mixerSprite(): string;
  /** How far a character's name tag rises over its level bar: 0 when it has none. */
  levelBarLift(actor: Character): number;
  /** The world frame's level bar under a character's name, at (x, y) in map units. */
  drawLevelBar(ctx: CanvasRenderingContext2D, actor: Character, x: number, y: number): void;
}

/** The mixer strip under the room map ("耳機混音器"). */
export interface MixerStrip {
  /** Every frame, from the sidebar's refresh with its member rows. */
  renderMixerStrip(band: Band): void;
  setMixerLayout(layout: Layout): void;
  /** The layout's strip top in the room scene, else null. */
  mixerStripTop(): number | null;
  /** 260 in the room scene, else 0. */
  mixerReservedHeight(): number;
  /** "" or the open pop-up's name ("eq", "reverb", "mixer-menu", "view-menu", "solo"). */
  mixerPopupOpen(): string;
  hideMixerStrip(): void;
}

/** The solo queue: the strip's entry and pop-up, the member's turns, and the soloist's light and labels in the room. */
export interface Solo {
  /**
   * On every mixer redraw: the entry (`.mix-strip-solo` in `strip`, when the
   * head has one) and the pop-up follow the queue; `hidden`: the strip is
   * hidden; `locked`: why the entry is off (viewing as someone else), or null.
   */
  renderSolo(strip: HTMLElement, hidden: boolean, locked: string | null): void;
  /** The entry's press: opens the pop-up over `anchor`; refused (stays closed) without a queue or in a preview. */
  openSoloPopup(anchor?: HTMLElement): void;
  toggleSoloPopup(open: boolean): void;
  soloPopupOpen(): boolean;
  /** Sends a turn to the relay; a refusal becomes the notice and the view stays as the state has it. */
  sendSolo(action: SoloAction, of?: number): Promise<void>;
  /** The world frame's hooks: the pool under the figures, the beam's row and beam, the label under a name. */
  drawSoloPool(ctx: CanvasRenderingContext2D, toX: (c: number) => number, toY: (r: number) => number): void;
  soloBeamRow(): number | null;
  drawSoloBeam(ctx: CanvasRenderingContext2D, toX: (c: number) => number, toY: (r: number) => number): void;
  drawSoloTag(ctx: CanvasRenderingContext2D, actor: Character, x: number, y: number): void;
}

/** The member's role in the room, the panel table and the game master's view-as preview. */
export interface RoomRoles {
  view(): ViewContext;
  panels(role: RoomRole): RolePanels;
  isShown(list: ShowList, name: string): boolean;
  hasManageRights(view: ViewContext): boolean;
  /** Game masters only: "host" is the own view; "audience" goes through the registered switch. */
  switchView(role: RoomRole | null): void;
  clearViewAs(): void;
  registerAudienceViewSwitch(toggle: (enter: boolean) => void): void;
}

/** Leaving and closing the room, the echo and AirDrop cards, and muting what the member sends. */
export interface RoomExit {
  /** True once back in the hall; false while a leave runs, or when it failed (the member stays, the notice says why). */
  leaveRoom(): Promise<boolean>;
  /** A leave is under way. */
  leaving(): boolean;
  /** The sidebar's leave button: "離開練團室", or "離開中…" and disabled while leaving. */
  refreshLeaveButton(button: HTMLButtonElement): void;
  /** Live, the host or a view with manage rights (locked ones too), and a room to close. */
  canCloseRoom(view: ViewContext): boolean;
  /** The close button: hidden unless it may close; disabled with its reason in a preview or while hidden. */
  refreshCloseButton(button: HTMLButtonElement, view: ViewContext): void;
  /**
   * Runs a `data-sb` action of these pieces ("leave", "close-room",
   * "close-cancel", "close-go", "echo-open", "echo-later", "echo-restore",
   * "airdrop-ok", "airdrop-never"); false for another key.
   */
  action(key: string): boolean;
  /** Cancels an open close-room confirmation unless it is busy (the sidebar hid). */
  cancelCloseRoom(): void;
  /** The own instrument's send mute (ignored in a hidden room). */
  toggleSendMute(): void;
  /** The state's `muted`, or the prototype's own flag. */
  sendMuted(): boolean;
  /** The 16 × 12 microphone at (x, y) in dots of `scale`: white, or dark grey with the cross when muted. */
  drawMicIcon(ctx: CanvasRenderingContext2D, x: number, y: number, scale: number, muted: boolean): void;
  openEchoCard(): void;
  /** Every frame while the sidebar shows: the echo card follows the engine's pause. */
  followEcho(): void;
  /** The sidebar hid: the echo card closes and its last state is forgotten. */
  forgetEcho(): void;
  /** With the member rows: the own network kind and link ratings, the room's instability and id. */
  airDropCheck(ownNet: unknown, up: Level | null, down: Level | null, roomUnstable: boolean, roomId: number | null): void;
  /** "ok", "never", "fixed", or "left" when the room scene goes. */
  airDropAnswer(action: "ok" | "never" | "left" | "fixed"): void;
  /** The own row's AirDrop flag for its link tooltip: a Mac on a wireless link with AirDrop on. */
  airDropOn(ownNet: unknown): boolean;
  /** The prototype's sample mute and echo flags start over (a new room code). */
  resetPrototype(): void;
}

/** Where the member sits: the seat switches, the stage code, the front-of-house notices and the audience row. */
export interface Seats {
  /** The seat held after the switch; a failure carries the engine's or the service's code and message. */
  switchSeat(seat: Seat, code?: string): Promise<string>;
  /** A game master's view as the audience's, or back; a failure becomes the notice. */
  setAudienceView(audience: boolean): Promise<void>;
  /** "上台" or "回到台上": a public room at once, any other through the stage-code dialog. */
  goOnStage(): Promise<void>;
  /** The strip's "下台". */
  leaveStage(): Promise<void>;
  /** "離開音控席": back to the audience when the host brought the member from there, else to the hall. */
  leaveFohSeat(): Promise<void>;
  /** Every frame: the host's picks of the member as front of house, told once. */
  fohSeatNotices(): void;
  /** Every frame: the listeners' faces over the map and the broadcast's paused note. */
  renderAudienceRow(): void;
  stageCodeOpen(): boolean;
  /** Where leaving the front-of-house seat goes back to, in the room it was taken in. */
  fohReturn(): {roomId: number; seat: Seat} | null;
}

/** The lobby chat: the hall's section and the sidebar's "大廳" tab body over one model. */
export interface LobbyChatArea {
  readonly chat: LobbyChat;
  /** Once, from the hall's build: the section at the end of `host`. */
  buildHallLobbyChat(host: HTMLElement): void;
  /** Every hall frame. */
  refreshHallLobbyChat(): void;
  /** The signed-in account changed. */
  resetLobbyChat(): void;
  /** Builds the tab's summary line, list and input into `pane` (once). */
  buildLobbyTab(pane: HTMLElement): void;
  /** Every frame while the tab shows; minimised: the one-line summary only. */
  drawLobbyTab(minimised: boolean): void;
  /** The tab's scrolling list, once built. */
  lobbyList(): HTMLElement | null;
  /** The row key of the earliest unread mention, null for none. */
  earliestUnreadMention(): string | null;
  unseenMentions(): number;
  /** The numbers of the unseen lines that mention the user (for the chime). */
  unseenMentionSeqs(): number[];
  /** Lobby lines came since the user last looked. */
  lobbyNews(): boolean;
  focusLobbyInput(): void;
  leaveLobbyInput(): void;
  /** A further reason for the mention chime (the private messages' rising unread counts). */
  registerChimeRule(rule: ChimeRule): void;
}

/** The cheers over the characters: the keys 1–3, the other members' emotes and their drawing. */
export interface RoomEmotes {
  /** Starts the emote on the own character and sends it to the room; false when it may not, or too soon after the last. */
  sendEmote(kind: EmoteKind, from: EmoteFrom): boolean;
  /** In the room, with the own character there and not hidden (the listener view's buttons lock on it). */
  emoteAllowed(): boolean;
  /** The engine's "emote" event. */
  onEmoteEvent(data: unknown): void;
  /** The world frame's step after the bubbles. */
  drawEmotes(ctx: FrameCtx, boxes: FrameBox[], scene: EmoteScene): void;
}

/** The bridge's hook on every merged state and meters, with the sampler the frame loop reads. */
export interface MotionArea extends MergeHook {
  readonly sampler: MotionSampler;
}

export interface AreaTypes {
  startup: Startup;
  keys: KeyCapture;
  boot: BootArea;
  scenes: Scenes;
  hall: Hall;
  hallDialogs: HallDialogs;
  hallPresence: HallPresence;
  roomEntry: RoomEntry;
  entryDialogs: EntryDialogs;
  prepScene: PrepScene;
  header: Header;
  roomSidebar: RoomSidebar;
  hallNotice: HallNotice;
  motion: MotionArea;
  inputHints: InputHints;
  audioSetup: AudioSetup;
  blockList: BlockList;
  dawPlugin: DawPlugin;
  recording: Recording;
  linkRating: LinkRating;
  mixerModel: MixerModel;
  mixer: MixerStrip;
  roomRoles: RoomRoles;
  roomExit: RoomExit;
  seats: Seats;
  backingPlayer: BackingPlayer;
  bandTools: BandTools;
  lobbyChat: LobbyChatArea;
  /** The room chat, its tabs and the speech bubbles. */
  roomChat: RoomChat;
  emotes: RoomEmotes;
  solo: Solo;
  /** The live broadcast's controls and the host's front-of-house memory. */
  liveControls: LiveControls;
  /** The strip's mode for the role, its head and the listener block. */
  mixerModes: MixerModes;
  /** The player's own look, kept in step with the engine. */
  look: LookKeeper;
  /** The paper dolls every screen draws characters with. */
  dolls: Dolls<HTMLCanvasElement>;
}

export type AreaName = keyof AreaTypes;

export interface Deps {
  bridge: Bridge;
  clock: Clock;
  storage: PageStorage;
  win: Window;
  /** The one state store every screen reads. */
  store: PageState;
  /** The shell's app_info, asked once. */
  appInfo: AppInfoCache;
  version: VersionLabel;
  area<K extends AreaName>(name: K): AreaTypes[K];
}

export type AreaFactories = {[K in AreaName]: (deps: Deps) => AreaTypes[K]};

export const PLACEHOLDER_TAG = "還沒做好";

type Neutral<T> = {[K in keyof T]: T[K] extends (...args: infer A) => infer R ? (...args: A) => R : never};

/** An area's stand-in: `neutral` holds what each operation answers meanwhile. */
export function placeholder<T extends object>(area: string, neutral: Neutral<T>, deps: Pick<Deps, "bridge">): T {
  const logged = new Set<string>();
  const out: Record<string, unknown> = {};
  for (const [op, answer] of Object.entries(neutral) as Array<[string, (...args: unknown[]) => unknown]>) {
    out[op] = (...args: unknown[]) => {
      if (!logged.has(op)) {
        logged.add(op);
        deps.bridge.logError(PLACEHOLDER_TAG, `${area}.${op}`);
      }
      return answer(...args);
    };
  }
  return out as T;
}

export const AREAS: AreaFactories = {
  look: (deps) => new LookKeeper({store: deps.store, storage: deps.storage, clock: deps.clock}),
  dolls: (deps) => pageDolls(deps.win.document),
  startup: createStartup,
  keys: (deps) => createKeyCapture(deps.win, deps.clock),
  boot: createBootArea,
  scenes: createScenes,
  hall: (deps) => createHall(deps),
  hallDialogs: createHallDialogs,
  hallPresence: createHallPresence,
  roomEntry: createRoomEntry,
  entryDialogs: createEntryDialogs,
  prepScene: createPrepScene,
  header: createHeader,
  roomSidebar: createRoomSidebar,
  hallNotice: createHallNotice,
  motion: (deps) => {
    const sampler = new MotionSampler();
    return {sampler, sample: (state: EngineState) => sampler.sampleMotion(state, deps.clock.now())};
  },
  inputHints: createInputHints,
  audioSetup: (deps) => createAudioSetup(deps),
  blockList: createBlockList,
  dawPlugin: createDawPlugin,
  recording: (deps) => createRecording(deps),
  linkRating: createLinkRating,
  mixerModel: (deps) => createMixerModel(deps),
  mixer: createMixerStrip,
  roomRoles: createRoomRoles,
  roomExit: createRoomExit,
  seats: createSeats,
  backingPlayer: (deps) => createBackingPlayer(deps),
  bandTools: createBandTools,
  lobbyChat: createLobbyChat,
  roomChat: (deps) => createRoomChat(deps, {lobby: deps.area("lobbyChat")}),
  emotes: createEmotes,
  solo: createSolo,
  liveControls: createLiveControls,
  mixerModes: createMixerModes,
};

export function createRegistry(
  base: Omit<Deps, "area">,
  factories: AreaFactories = AREAS,
): Deps {
  const made = new Map<AreaName, unknown>();
  const making = new Set<AreaName>();
  const deps: Deps = {
    ...base,
    area<K extends AreaName>(name: K): AreaTypes[K] {
      if (made.has(name)) return made.get(name) as AreaTypes[K];
      if (making.has(name)) throw new Error(`area ${name} needs itself while it is made`);
      making.add(name);
      try {
        const value = factories[name](deps);
        made.set(name, value);
        return value;
      } finally {
        making.delete(name);
      }
    },
  };
  return deps;
}
