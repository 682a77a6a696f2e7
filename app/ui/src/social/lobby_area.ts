// The lobby chat's area: one model for the page, the hall's section and the
// sidebar's "大廳" tab over it. User cards and badge lamps stay with their
// own areas (named stand-ins until they land).
import {placeholder, type Deps, type LobbyChatArea} from "../areas";
import {ownDisplayName} from "../core/derived";
import {createChime} from "./chime";
import {ownAccount} from "./lobby_messages";
import {LobbyChat} from "./lobby_model";
import {HallLobbyChat, LobbyTabBody} from "./lobby_view";

interface Badges {
  badgeOf(account: string): unknown;
  lamp(badge: unknown, doc: Document): Element | null;
}
interface UserCard {
  openUserCard(account: string, name: string): void;
}

export function createLobbyChat(deps: Deps): LobbyChatArea {
  const {bridge, clock, store, storage, win} = deps;
  const pb = {bridge};
  const badges = placeholder<Badges>("badges", {badgeOf: () => null, lamp: () => null}, pb);
  const card = placeholder<UserCard>("userCard", {openUserCard: () => undefined}, pb);
  const chat = new LobbyChat({
    state: () => store.state,
    live: () => store.live,
    canCall: () => bridge.native,
    api: (method, path, options) => (bridge.native ? bridge.apiCall(method, path, options) : Promise.reject(new Error("no shell"))),
    now: () => clock.now(),
    wall: () => clock.wall(),
    storage,
    report: (name, params) => bridge.report(name, params),
    ownName: () => ownDisplayName(store),
    badge: (account) => badges.badgeOf(account),
  });
  const shared = {
    doc: win.document,
    clock,
    live: () => store.live,
    card: (account: string, name: string) => card.openUserCard(account, name),
    lamp: (badge: unknown, doc: Document) => badges.lamp(badge, doc),
  };
  const hall = new HallLobbyChat(chat, {...shared, win, dialogOpen: () => deps.area("hallDialogs").state.dialog !== null});
  const tab = new LobbyTabBody(chat, shared);
  // The chime hears every engine state: a mention newer than any rung for rings once.
  const chime = createChime({
    ring: () => (bridge.native ? bridge.command("chime") : Promise.resolve(null)),
    logError: (tag, error) => bridge.logError(tag, error),
  });
  store.onStateChange((state) => {
    const account = state.signed_in === true ? ownAccount(state) : null;
    chime.step(account, account === null ? [] : chat.unseenMentions().map((m) => m.seq));
  });
  return {
    chat,
    buildHallLobbyChat: (host) => hall.build(host),
    refreshHallLobbyChat: () => hall.refresh(),
    resetLobbyChat: () => chat.resetLobbyChat(),
    buildLobbyTab: (pane) => tab.build(pane),
    drawLobbyTab: (minimised) => tab.draw(minimised),
    lobbyList: () => tab.list(),
    earliestUnreadMention: () => tab.earliestUnreadMention(),
    unseenMentions: () => chat.unseenMentions().length,
    unseenMentionSeqs: () => chat.unseenMentions().map((m) => m.seq),
    lobbyNews: () => chat.newSinceSeen() > 0,
    focusLobbyInput: () => tab.focus(),
    leaveLobbyInput: () => tab.leave(),
    registerChimeRule: (rule) => chime.register(rule),
  };
}
