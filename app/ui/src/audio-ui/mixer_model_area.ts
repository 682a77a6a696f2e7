// The page's `mixerModel` area: the monitor mix over the store (the engine's
// state, edited locally at once so the controls never spring back before the
// next read replaces it) or, without the engine, over the prototype's own
// mix; the meters; the mixer sprite; the world's level bars.
import {placeholder, type Deps, type MixerModel} from "../areas";
import {seatOf, viewsAsAudience} from "../core/derived";
import {members, record, roomState} from "../core/snapshot";
import {hasSprite} from "../gfx/sprites";
import {paintMixer, type ToDrawable} from "../gfx/state_sprites";
import type {Character} from "../world/character";
import {BAR_HEIGHT, drawMemberBar, MeterStore} from "./meters";
import {
  cleanChanges,
  channelOf,
  engineChannelRows,
  engineMixerMembers,
  MixerChangeBatch,
  prototypeChannelRows,
  prototypeMix,
  readSpace,
  soundFlowing,
  SPACE_PARTS,
  trackOf,
  DEFAULT_CHANNEL,
} from "./mixer_model";
import type {ChannelRow, ChannelSettings, MixerMember, RoomSpace} from "./mixer_types";

/** What the prototype's backing-track machine and metronome tell the mix (their areas come later). */
export interface PrototypeBand {
  backingHasMusic(): boolean;
  metronomeOn(): boolean;
}

export interface MixerModelOptions {
  /** How the mixer sprite becomes drawable (a canvas on the page). */
  drawable?: ToDrawable;
  prototype?: PrototypeBand;
}

/** How far a name tag rises over a level bar: the bar's height and a dot of air. */
export const LEVEL_BAR_LIFT = BAR_HEIGHT + 1;

export function createMixerModel(deps: Deps, options: MixerModelOptions = {}): MixerModel {
  const {store, bridge, clock} = deps;
  const metronome = placeholder<Pick<PrototypeBand, "metronomeOn">>("prototypeBand", {metronomeOn: () => false}, deps);
  const band = options.prototype ?? {backingHasMusic: () => deps.area("backingPlayer").backingHasMusic(), metronomeOn: () => metronome.metronomeOn()};
  const mix = prototypeMix();
  const meters = new MeterStore();
  const usage = new MixerChangeBatch(clock, (name, params) => bridge.report(name, params));
  let spriteSignature: string | null = null;

  const notice = (e: unknown): void => {
    const message = e instanceof Error ? e.message : String(e);
    if (message !== "") deps.area("hallNotice").show(message);
  };

  if (bridge.native) bridge.onStreamLevels((levels) => meters.takeStreamLevels(levels, clock.now(), viewsAsAudience(store)));

  const rows = (): ChannelRow[] => {
    if (store.live) return engineChannelRows(store);
    const others = deps.area("scenes").world.others.map((c) => c.name);
    return prototypeChannelRows(others, mix, band.backingHasMusic(), band.metronomeOn());
  };

  // A character the audience sees a bar over: another room member seated as a
  // player (one the roster does not list yet counts as one).
  const barOf = (actor: Character): boolean => {
    if (!viewsAsAudience(store) || actor.id === undefined || actor === deps.area("scenes").world.player) return false;
    const member = (members(roomState(store.state)) ?? []).find((m) => record(m) !== null && m.id === actor.id);
    return seatOf(member) === "player";
  };

  const model: MixerModel = {
    channelRows: rows,
    channel(source) {
      if (store.live) return channelOf(store.state, Number(source));
      return {...(mix.channels.get(source) ?? DEFAULT_CHANNEL)};
    },
    setChannel(source, changes) {
      const clean = cleanChanges<ChannelSettings>(changes);
      if (!store.live) {
        mix.channels.set(source, {...(mix.channels.get(source) ?? DEFAULT_CHANNEL), ...clean});
        return;
      }
      const id = Number(source);
      if (!Number.isInteger(id)) return;
      store.pageRequest("/api/channel", {source: id, ...clean}).catch(notice);
      usage.queue(trackOf(rows(), source));
      store.mergeChannel(id, clean);
    },
    space() {
      return store.live ? readSpace(store.state?.space) : {...mix.space};
    },
    setSpace(changes) {
      const clean = cleanChanges<RoomSpace & {hear_self: boolean}>(changes, SPACE_PARTS);
      if (!store.live) {
        mix.space = {...mix.space, ...cleanChanges<RoomSpace>(changes, {auto_pan: "boolean", reverb: "number"})};
        return;
      }
      store.pageRequest("/api/space", clean).catch(notice);
      store.mergeSpace(clean);
    },
    masterDb() {
      if (!store.live) return mix.masterDb;
      const db = store.state?.master_db;
      return typeof db === "number" && Number.isFinite(db) ? db : 0;
    },
    masterMute() {
      return store.live ? store.state?.master_mute === true : mix.masterMute;
    },
    setMaster(changes) {
      const clean = cleanChanges<{db: number; mute: boolean}>(changes, {db: "number", mute: "boolean"});
      const db = clean.db ?? model.masterDb();
      const mute = clean.mute ?? model.masterMute();
      if (!store.live) {
        mix.masterDb = db;
        mix.masterMute = mute;
        return;
      }
      // A refused master change shows nothing: the next read puts the engine's back.
      store.pageRequest("/api/master", clean).catch(() => undefined);
      usage.queue("master");
      store.setMaster(db, mute);
    },
    soundFlowing(id) {
      if (!store.live) return true;
      const n = Number(id);
      return Number.isInteger(n) && soundFlowing(store.state, n);
    },
    mixerMembers(): MixerMember[] {
      return store.live ? engineMixerMembers(store) : [];
    },
    queueMixerChange: (track) => usage.queue(track),
    flushMixerChange: () => usage.flush(),
    advanceMeters(now) {
      meters.advance(now, store.state);
    },
    meterLevel: (key) => meters.level(key),
    meterClip: (key) => meters.clip(key),
    memberBar: (id) => meters.memberBar(id, clock.now()),
    mixerSprite() {
      const list = rows().map((r) => ({key: r.key, db: r.settings.db, mute: r.settings.mute, solo: r.settings.solo}));
      const signature = JSON.stringify(list);
      if (signature !== spriteSignature || !hasSprite("mixer")) {
        paintMixer(list, options.drawable);
        spriteSignature = signature;
      }
      return "mixer";
    },
    levelBarLift: (actor) => (barOf(actor) ? LEVEL_BAR_LIFT : 0),
    drawLevelBar(ctx, actor, x, y) {
      if (!barOf(actor)) return;
      const base = typeof ctx.getTransform === "function" ? ctx.getTransform().a : 1;
      drawMemberBar(ctx, base, x, y, 1, meters.memberBar(actor.id!, clock.now()), ctx.canvas?.width ?? Infinity);
    },
  };
  return model;
}
