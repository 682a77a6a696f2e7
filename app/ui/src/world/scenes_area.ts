import {placeholder, type Deps, type HallNotice, type Scenes} from "../areas";
import {ownDisplayName} from "../core/derived";
import {memberId, roomState} from "../core/snapshot";
import {lookText, worldLookView} from "../look/persistence";
import {pagePacks} from "../packs/page_packs";
import {attachDevice, closePanel, installDevice, openPanelKind, pageDrawing, panelIsExternal} from "../panels/panels";
import type {SceneTable as StartupTable} from "../screens/startup";
import {T} from "./camera";
import {deviceRatio} from "./fit";
import {FrameLoop, type FrameStep} from "./frame_loop";
import type {FrameState} from "./frame";
import type {MetronomeState} from "./animations";
import type {SceneTable, SwitchKey} from "./scenes";
import {createWorld} from "./world";
import {createWorldPage, type WorldPage} from "./world_page";

// The world frame as the page runs it: one world from the area's start (the
// notice line may be set before start-up has built anything), the world page
// on the page's canvas once start-up asks for the scene table, and the one
// frame loop that runs the page's frame steps.

/** The page-log tags of the frame steps' failures. */
export const FRAME_TAGS = {hall: "畫大廳", hallDialogs: "大廳對話框", sidebar: "側欄", world: "畫世界", capture: "收音", header: "標題列"} as const;

const SWITCH_KEYS: ReadonlySet<string> = new Set<SwitchKey>(["hall", "lobby", "room", "space"]);

// What later areas answer meanwhile, each under its own name in the log.
interface Metronome {
  metronomeState(): MetronomeState | null;
}
interface UserCard {
  cardOpen(): boolean;
}
interface DecorEditor {
  decorOff(): void;
  decorOnInSpace(): void;
}

export function createScenes(deps: Deps): Scenes {
  const {bridge, clock, store} = deps;
  const win = deps.win;
  const doc = win.document;
  const world = createWorld();
  const metronome = placeholder<Metronome>("metronome", {metronomeState: () => null}, deps);
  const card = placeholder<UserCard>("userCard", {cardOpen: () => false}, deps);
  const decor = placeholder<DecorEditor>("decor", {decorOff: () => undefined, decorOnInSpace: () => undefined}, deps);
  const panelOpen = (): boolean => openPanelKind() !== null && !panelIsExternal();
  let page: WorldPage | null = null;
  let stored: SceneTable | null = null;

  const state: FrameState = {
    live: () => store.live,
    ownName: () => ownDisplayName(store),
    ownLook: () => lookText(deps.area("look").currentLook()),
    metronome: () => metronome.metronomeState(),
    levels: () => store.state,
    // The world page answers this one from the scene's look.
    wallLit: () => true,
    panelOpen,
    cardOpen: () => card.cardOpen(),
    mixerPicture: () => deps.area("mixerModel").mixerSprite(),
  };

  const makePage = (): WorldPage => {
    if (page) return page;
    const found = doc.getElementById("game") as HTMLCanvasElement | null;
    if (found === null || typeof found.getContext !== "function") throw new Error("the page has no world canvas (#game)");
    const made = createWorldPage({
      bridge,
      clock,
      win,
      canvas: found,
      dolls: deps.area("dolls"),
      state,
      world,
      // Start-up loads every listed picture itself, with its time limit and retries.
      register: (key) => key,
      sidebarShown: () => deps.area("roomSidebar").sidebarShown(),
      mixer: {setMixerLayout: (layout) => deps.area("mixer").setMixerLayout(layout)},
      packs: {
        registry: pagePacks(doc),
        sampler: deps.area("motion").sampler,
        engineState: () => store.state,
        ownId: () => memberId(roomState(store.state)?.you) ?? -1,
      },
      // The audience's level bars over the players' figures.
      frame: {
        levelBarLift: (actor) => deps.area("mixerModel").levelBarLift(actor),
        drawLevelBar: (c, actor, x, y) => deps.area("mixerModel").drawLevelBar(c, actor, x, y),
        drawBubbles: (c, boxes, at) => deps.area("roomChat").drawBubbles(c, boxes, at),
      },
      guards: {chatSelection: () => deps.area("roomChat").chatSelection()},
      switching: {
        // The hall's presence sets the hall flag and switches to the lobby;
        // whatever it did, the lobby stands behind the hall once it returns.
        enterHall: () => {
          deps.area("hallPresence").enterHall();
          if (made.frame.key !== "lobby" || world.mode !== "lobby") made.frame.switchScene("lobby");
        },
        leaveHall: () => deps.area("hallPresence").leaveHall(),
        leavingRoom: () => {
          deps.area("roomEntry").leavingRoom();
          // The mix's usage report waits for no timer once the room is left.
          deps.area("mixerModel").flushMixerChange();
          // The recording settings belong to the room: they close with it.
          deps.area("recording").closeRecordPanel();
          deps.area("roomExit").airDropAnswer("left");
        },
        refreshSidebar: () => void deps.area("roomSidebar").sidebarVisibility(),
        sendPresence: () => deps.area("roomEntry").sendPresence(),
        ownStart: (spawn) => deps.area("roomEntry").ownStart(spawn),
      },
      update: {
        syncRoster: (now) => deps.area("roomEntry").syncRoster(now),
        sendMove: () => deps.area("roomEntry").sendMove(),
        stepOther: (actor, now) => deps.area("roomEntry").stepOther(actor, now),
      },
    });
    page = made;
    installDevice({
      clock,
      stopWalking: () => world.clearInput(),
      decorOff: () => decor.decorOff(),
      decorOnInSpace: () => decor.decorOnInSpace(),
      refreshHall: () => {
        try {
          deps.area("hall").hallFrame();
        } catch (e) {
          bridge.logError(FRAME_TAGS.hall, e);
        }
      },
      setCursor: (cursor) => void (found.style.cursor = cursor),
      noticeShown: () => world.notice !== null,
      dismissNotice: () => world.clearNotice(),
      ...pageDrawing,
    });
    attachDevice(found, deps.area("keys"), {width: () => made.frame.fit.w});
    // The dialogs that open on the canvas, and the offer that follows the
    // engine, are there from the first frame.
    for (const ready of [() => deps.area("audioSetup").register(), () => deps.area("blockList").register(), () => deps.area("dawPlugin").follow()]) {
      try {
        ready();
      } catch (e) {
        bridge.logError("錄音介面設定", e);
      }
    }
    return made;
  };

  const steps: FrameStep[] = [
    // The hall's DOM first: it sets the page's mode (and refits on a change)
    // that the world's frame then draws for.
    {name: "hall", tag: FRAME_TAGS.hall, run: () => deps.area("hall").hallFrame()},
    {name: "hallDialogs", tag: FRAME_TAGS.hallDialogs, run: (now) => deps.area("hallDialogs").frameStep(now)},
    // The sidebar before the world: its visibility sets the page's mode and
    // the canvas's fit the world then draws in. It runs once the scenes exist.
    {name: "sidebar", tag: FRAME_TAGS.sidebar, run: (now) => void (stored && deps.area("roomSidebar").refreshSidebar(now))},
    {name: "world", tag: FRAME_TAGS.world, run: (now) => page?.drawFrame(now)},
    {name: "capture", tag: FRAME_TAGS.capture, run: (now) => deps.area("roomEntry").syncAudioCapture(now)},
    {name: "header", tag: FRAME_TAGS.header, run: () => deps.area("header").refreshHeader()},
  ];
  const loop = new FrameLoop({clock, steps, logError: (tag, e) => bridge.logError(tag, e)});

  return {
    world,
    buildSceneTable(): StartupTable {
      return makePage().table;
    },
    storeSceneTable(table) {
      // Start-up stores the table this area built; anything else has no scenes to show.
      if (page && table === page.table) stored = page.table;
    },
    switchScene(name) {
      // State listeners may ask before start-up has stored the table.
      if (!page || !stored) return;
      if (!SWITCH_KEYS.has(name)) {
        bridge.logError("換場景", `沒有這個場景:${name}`);
        return;
      }
      page.frame.switchScene(name as SwitchKey);
    },
    fitCanvas() {
      page?.fit();
    },
    startFrameLoop(now) {
      if (!page || loop.running) return;
      page.attach();
      const look = deps.area("look");
      look.connect(worldLookView(world));
      look.start();
      loop.start(now);
    },
    cellBox(x, y) {
      if (!page || !world.player) return null;
      const scale = this.displayScale();
      const at = (v: number): number => Math.round(v * scale);
      return {x: at(page.frame.originX() + x * T), y: at(page.frame.originY() + y * T), size: at(T)};
    },
    displayScale() {
      if (!page) return deviceRatio(win.devicePixelRatio);
      const {ratio, zoom} = page.frame.fit;
      return ratio * zoom;
    },
    dismissNotice: () => world.clearNotice(),
    releaseWalkKeys: () => world.clearInput(),
    roomLayout: () => page?.frame.fit.layout ?? null,
  };
}

/** The notice line as the hall and the screens use it, and the one "close everything over the page". */
export function createHallNotice(deps: Deps): HallNotice {
  const world = () => deps.area("scenes").world;
  return {
    show: (text) => world().showNotice(text),
    current: () => world().notice,
    closeDialogs() {
      try {
        deps.area("hallDialogs").closeHallDialog(false);
      } catch (e) {
        // The panels still close: the sign-out that asks must not leave one open.
        deps.bridge.logError(FRAME_TAGS.hallDialogs, e);
      }
      closePanel();
    },
  };
}
