import type {BlockList, Deps} from "../areas";
import type {PageState} from "../core/state";
import {openPanel, registerPanel, type DevicePanel, type PanelApi} from "../panels/panels";
import {BLOCK_TEXTS, BLOCKS_PATH, blockNames, blockedIds, blockedSubtitle, pageOf, wrapPage} from "./block_list";

// The block list as a device panel ("blocked"): the engine's blocked accounts,
// five a page, each with its name from the service and a button that unblocks
// it. The list is the engine's; the names are only looked up.

export const BLOCKED_PANEL = "blocked";
const SETUP_PANEL = "setup";

const INK = "#14151a";
const LIGHT = "#f0f0f0";
const BUTTON_ON = "#2f9e5a";
const BUTTON_OFF = "#4a4f5c";
const BUTTON_GREY = "#3a3d46";
const GREYED_TEXT = "#7a8090";

export interface BlockPanelDeps {
  store: Pick<PageState, "live" | "state" | "accountEpoch" | "pageRequest" | "setBlocked" | "registerAccountReset">;
  /** The service's block list through the engine; absent without the shell. */
  apiCall?: (method: string, path: string) => Promise<unknown>;
  notice(text: string): void;
  openPanel(kind: string): boolean;
}

/** The panel's definition and the little it keeps between frames. */
export function blockListPanel(deps: BlockPanelDeps): DevicePanel {
  const {store} = deps;
  let names = new Map<string, string>();
  let page = 0;
  // Ids whose unblock is on its way: pressed again, nothing more is sent.
  const unblocking = new Set<string>();
  store.registerAccountReset(() => {
    names = new Map();
    unblocking.clear();
  });

  const accountMode = (): boolean => store.live && store.state !== null && store.state.mode !== undefined && store.state.mode !== null;

  const lookUpNames = (): void => {
    const call = deps.apiCall;
    if (call === undefined || !accountMode()) return;
    const epoch = store.accountEpoch;
    call("GET", BLOCKS_PATH).then(
      (reply) => {
        // An answer for the account before a sign-out or a switch is not this one's.
        if (store.accountEpoch === epoch) names = blockNames(reply);
      },
      // Without names the rows read "讀取中…"; the list itself is the engine's.
      () => undefined,
    );
  };

  const unblock = (id: string): void => {
    if (unblocking.has(id)) return;
    unblocking.add(id);
    const epoch = store.accountEpoch;
    // An answer that comes after the account changed speaks of a list no longer shown.
    const current = (): boolean => store.accountEpoch === epoch;
    store.pageRequest("/api/block", {account_id: id, blocked: false}).then(
      () => {
        if (!current()) return;
        unblocking.delete(id);
        store.setBlocked(id, false);
      },
      (e: unknown) => {
        if (!current()) return;
        unblocking.delete(id);
        deps.notice(e instanceof Error ? e.message : String(e));
      },
    );
  };

  const draw = (api: PanelApi): void => {
    const shown = pageOf(blockedIds(store.state), page);
    page = shown.page;
    if (shown.ids.length === 0) {
      api.lcd(40, 60, 176, 30);
      api.text(BLOCK_TEXTS.empty, 128, 77, {color: INK});
    }
    shown.ids.forEach((id, i) => {
      const y = 30 + 20 * i;
      api.lcd(14, y, 160, 16);
      api.text(names.get(id) ?? BLOCK_TEXTS.loading, 20, y + 10, {color: INK, align: "left", maxW: 146});
      const busy = unblocking.has(id);
      api.button(180, y, 62, 16, false, BUTTON_ON, busy ? BUTTON_GREY : BUTTON_OFF);
      api.text(BLOCK_TEXTS.unblock, 211, y + 10, {color: busy ? GREYED_TEXT : LIGHT});
      api.press({id: `unblock:${id}`, x: 180, y, w: 62, h: 16, onPress: () => unblock(id)});
    });
    if (shown.pages > 1) {
      const turn = (id: string, x: number, label: string, step: number): void => {
        api.button(x, 140, 40, 14, false, BUTTON_ON, BUTTON_OFF);
        api.text(label, x + 20, 150, {color: LIGHT});
        api.press({id, x, y: 140, w: 40, h: 14, onPress: () => void (page = wrapPage(page, step, shown.pages))});
      };
      turn("blocked-prev", 14, "◀", -1);
      turn("blocked-next", 60, "▶", 1);
      api.text(`${shown.page + 1} / ${shown.pages}`, 128, 150, {color: LIGHT});
    }
    api.button(186, 140, 56, 14, false, BUTTON_ON, BUTTON_OFF);
    api.text(BLOCK_TEXTS.back, 214, 150, {color: LIGHT});
    api.press({id: "back-setup", x: 186, y: 140, w: 56, h: 14, onPress: () => void deps.openPanel(SETUP_PANEL)});
  };

  return {
    title: BLOCK_TEXTS.title,
    subtitle: () => blockedSubtitle(blockedIds(store.state).length),
    hint: BLOCK_TEXTS.hint,
    initialFocus: () => "back-setup",
    onOpen() {
      page = 0;
      lookUpNames();
    },
    draw,
  };
}

export function createBlockList(deps: Deps): BlockList {
  let registered = false;
  return {
    register() {
      if (registered) return;
      registered = true;
      const bridge = deps.bridge;
      registerPanel(
        BLOCKED_PANEL,
        blockListPanel({
          store: deps.store,
          apiCall: bridge.native ? (method, path) => bridge.apiCall(method, path) : undefined,
          notice: (text) => deps.area("hallNotice").show(text),
          openPanel,
        }),
      );
    },
  };
}
