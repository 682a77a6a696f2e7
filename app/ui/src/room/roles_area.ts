import {placeholder, type Deps, type RoomRoles} from "../areas";
import {audienceView} from "../core/derived";
import {hasManageRights, isRoomRole, isShown, online, panelsOf, readRoleFacts, roomIdOf, ViewAsChoice, viewContext} from "./roles";
import type {RoomRole, ViewContext} from "./view_types";

// The room roles on the page's store and scene: the view context recomputed
// on every read, and the game master's view-as choice with the audience-view
// switch the seats' screen registers.

interface AccountFlags {
  /** The account's feature flags ("audience-mode" …) as the people panel reads them. */
  flags(): readonly string[];
}

export function createRoomRoles(deps: Deps): RoomRoles {
  const {store} = deps;
  const flags = placeholder<AccountFlags>("accountFlags", {flags: () => []}, deps);
  const choice = new ViewAsChoice();
  let audienceSwitch: ((enter: boolean) => void) | null = null;
  // A stand-in scenes area without a world shows no room.
  const roomShown = (): boolean => deps.area("scenes").world?.mode === "room";

  const view = (): ViewContext => {
    const facts = readRoleFacts(store, flags.flags());
    const viewAs = choice.current({
      engineLive: facts.engineLive,
      gm: facts.gm,
      roomShown: roomShown(),
      roomId: roomIdOf(store.state),
      online: online(store.state),
      live: facts.live,
      audienceView: facts.audienceView,
    });
    return viewContext(facts, viewAs);
  };

  return {
    view,
    panels: panelsOf,
    isShown,
    hasManageRights,
    switchView(role: RoomRole | null) {
      const now = view();
      if (!now.switchView) return;
      if (role !== null && !isRoomRole(role)) return;
      // The game master's own view is the host's.
      const wanted = role === "host" ? null : role;
      const inAudienceView = audienceView(store);
      if (wanted === "audience") {
        if (now.live && !inAudienceView) audienceSwitch?.(true);
        return;
      }
      choice.choose(wanted, roomIdOf(store.state), now.live);
      if (inAudienceView) audienceSwitch?.(false);
    },
    clearViewAs: () => choice.clear(),
    registerAudienceViewSwitch(toggle) {
      audienceSwitch = toggle;
    },
  };
}
