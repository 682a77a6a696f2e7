import type {DawPlugin, Deps} from "../areas";
import type {Bridge, EngineState} from "../bridge/bridge";
import {createH} from "../core/dom";
import type {PageState} from "../core/state";
import type {AppInfoCache} from "../host/app_info";
import {DAW_DEVICE, DAW_TEXTS, DawOffer} from "./daw_offer";

// The DAW plug-in's offer banner ("daw-offer", over the page at the top) that
// follows every state, and the installer the set-up's input menu calls.

export const OFFER_ID = "daw-offer";

export interface DawPluginDeps {
  doc: Document;
  bridge: Bridge;
  store: Pick<PageState, "state" | "onStateChange" | "pageRequest">;
  appInfo: AppInfoCache;
  notice(text: string): void;
}

const message = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function dawPlugin(deps: DawPluginDeps): DawPlugin {
  const {doc, bridge, store} = deps;
  const offer = new DawOffer();
  let banner: HTMLElement | null = null;
  let following = false;
  let installing: Promise<void> | null = null;
  // The shell's word on the plug-in, once app_info has answered.
  let bundled = false;
  let asked = false;

  const askAppInfo = (): void => {
    if (asked || !bridge.native) return;
    asked = true;
    deps.appInfo.info().then((info) => {
      if (info === null) asked = false;
      else bundled = info.daw_plugin === true;
    });
  };

  const hide = (): void => {
    if (banner !== null && !banner.hidden) banner.hidden = true;
  };

  const accept = (): void => {
    offer.dismiss();
    hide();
    bridge.report("audio_setup_change", {what: "device"});
    store.pageRequest("/api/device", {input: DAW_DEVICE}).catch((e: unknown) => deps.notice(message(e)));
  };

  const decline = (): void => {
    offer.dismiss();
    hide();
  };

  const show = (): void => {
    if (banner === null) {
      const h = createH(doc);
      banner = h(
        "div",
        {id: OFFER_ID, role: "alertdialog", "aria-label": DAW_TEXTS.offer},
        h("span", {class: "daw-offer-text"}, DAW_TEXTS.offer),
        h("button", {type: "button", class: "daw-offer-accept", on: {click: accept}}, DAW_TEXTS.accept),
        h("button", {type: "button", class: "daw-offer-decline", on: {click: decline}}, DAW_TEXTS.decline),
      );
      doc.body.appendChild(banner);
    }
    if (banner.hidden) banner.hidden = false;
  };

  const follow = (state: EngineState | null): void => {
    if (offer.update(state)) show();
    else hide();
  };

  askAppInfo();

  return {
    follow() {
      if (following) return;
      following = true;
      store.onStateChange(follow);
      if (store.state !== null) follow(store.state);
    },
    installable() {
      askAppInfo();
      return bridge.native && bundled;
    },
    install() {
      if (!bridge.native) return Promise.resolve();
      // A second press while the copy runs waits for the same run.
      if (installing !== null) return installing;
      deps.notice(DAW_TEXTS.installing);
      installing = bridge
        .installDawPlugin()
        .then(
          () => deps.notice(DAW_TEXTS.installed),
          (e: unknown) => deps.notice(DAW_TEXTS.installFailed + message(e)),
        )
        .finally(() => {
          installing = null;
        });
      return installing;
    },
  };
}

export function createDawPlugin(deps: Deps): DawPlugin {
  return dawPlugin({
    doc: deps.win.document,
    bridge: deps.bridge,
    store: deps.store,
    appInfo: deps.appInfo,
    notice: (text) => deps.area("hallNotice").show(text),
  });
}
