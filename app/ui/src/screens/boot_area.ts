import type {Deps} from "../areas";
import {documentBanner} from "../core/banner";
import {openLink} from "../core/link";
import type {PageLinks} from "../host/app_info";
import {openPanel} from "../panels/panels";
import {BannedScreen} from "./banned";
import {signOut} from "./sign_out";
import {SignInScreen} from "./signin";
import {SignInPoll} from "./signin_poll";
import {StartFailScreen} from "./start_fail";
import {UpdateScreens} from "./update";
import type {UpdateShell} from "./update_model";

// The screens between double-click and the hall, made once and tied to the
// store, the bridge's events and the key capture.

export interface BootArea {
  start: StartFailScreen;
  signIn: SignInScreen;
  poll: SignInPoll;
  banned: BannedScreen;
  update: UpdateScreens;
  signOut(): Promise<void>;
}

const NO_SHELL = "連不到 Tova Lune。如果剛剛關掉了 App,請重新打開 Tova Lune 再試一次";

export function createBootArea(deps: Deps): BootArea {
  const {bridge, clock, store} = deps;
  const win = deps.win as Window & typeof globalThis;
  const doc = win.document;
  const keys = deps.area("keys");
  let platform: string | null = null;
  let links: PageLinks = {};
  void deps.appInfo.info().then((info) => (platform = info?.platform ?? null));
  void deps.appInfo.links().then((value) => (links = value));

  const shell: UpdateShell = bridge.native
    ? {check: () => bridge.updateCheck(), download: () => bridge.updateDownload(), install: () => bridge.updateInstall(), report: (n, p) => bridge.report(n, p)}
    : {
        check: () => Promise.reject(new Error(NO_SHELL)),
        download: () => Promise.reject(new Error(NO_SHELL)),
        install: () => Promise.reject(new Error(NO_SHELL)),
        report: () => {},
      };
  const quit = (): void => {
    if (bridge.native) bridge.api("/api/quit", {}).catch(() => {});
  };
  const scenes = () => deps.area("scenes");

  const update = new UpdateScreens({
    doc,
    keys,
    shell,
    info: async () => {
      const info = await deps.appInfo.info();
      return info === null ? null : {version: info.version, updater: info.updater === true};
    },
    site: () => links.site ?? null,
    openSite: (url) => void openLink(url, win),
    inRoom: () => deps.area("roomEntry").inRoom(),
    releaseWalkKeys: () => scenes().releaseWalkKeys(),
  });
  keys.standAside(() => update.showing);
  if (bridge.native) void bridge.onUpdateProgress((p) => update.flow.onProgress(p.done, p.total));

  const area: BootArea = {} as BootArea;
  area.signOut = () =>
    signOut({
      bridge,
      banner: documentBanner(() => doc),
      closeDialogs: () => {
        update.closeUpdateDialog();
        deps.area("hallNotice").closeDialogs();
      },
      notice: (text) => deps.area("hallNotice").show(text),
    });
  area.update = update;
  area.banned = new BannedScreen({
    doc,
    keys,
    supportMail: () => links.support_mail?.replace(/^mailto:/, "") ?? null,
    closeUpdateDialog: () => update.closeUpdateDialog(),
    releaseWalkKeys: () => scenes().releaseWalkKeys(),
    signOut: () => void area.signOut(),
    quit,
  });
  area.signIn = new SignInScreen(doc, bridge, () => platform);
  area.start = new StartFailScreen({
    win,
    clock,
    bridge,
    platform: () => platform,
    openPanel: (kind) => void openPanel(kind),
    hallFrame: () => deps.area("hall").hallFrame(),
    signInChecked: () => area.poll.checked,
  });
  area.poll = new SignInPoll({
    clock,
    hasEngine: bridge.native,
    startErrorKnown: () => area.start.engineDown,
    readStatus: () => store.pageRequest("/api/login"),
    report: (name, params) => bridge.report(name, params),
    notice: (text) => deps.area("hallNotice").show(text),
    showScreen: (status) => area.signIn.show(status),
    hideScreen: () => area.signIn.hide(),
    reportFailure: (step, message) => area.start.reportBootFailure(step, message),
    clearFailure: () => area.start.clearStartFailure(),
    settled: () => {
      area.start.finishBootIfReady();
      // The hall counts as entered only once the sign-in status says so.
      deps.area("hallPresence").updateHallPresence();
    },
  });
  store.onStateChange((state) => {
    area.banned.onState(state);
    if (state.outdated === true) void update.showForcedUpdate();
    area.start.watchAudioStart(state);
  });
  if (bridge.native) bridge.onFatal((data) => area.start.onFatal(data));
  void area.poll.poll();
  return area;
}
