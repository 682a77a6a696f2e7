import type {Character} from "./character";
import type {PlacedObject} from "./layout_scene";
import type {UseHooks} from "./scenes";
import type {World} from "./world";

// Space: the player uses what it faces. A notice line takes the first press;
// an open panel or card keeps the keys to itself.

export const NPC_GREETING = ":嗨!要一起練團嗎?";

export interface InteractHooks extends UseHooks {
  /** The page talks to a real engine (else it is the prototype with its scene npcs). */
  live(): boolean;
  panelOpen(): boolean;
  cardOpen(): boolean;
  openUserCard(actor: Character): void;
}

export function interact(world: World, hooks: InteractHooks): void {
  if (world.notice !== null) {
    world.clearNotice();
    return;
  }
  if (hooks.panelOpen() || hooks.cardOpen() || !world.player) return;
  const thing = world.inFront();
  if (!thing) return;
  if (thing.kind === "character") {
    const actor = thing.character;
    if (actor.id !== undefined || !hooks.live()) hooks.openUserCard(actor);
    else if (actor.look !== "") world.showNotice(actor.name + NPC_GREETING);
    return;
  }
  if (thing.kind === "object") {
    const use = (thing.object as Partial<PlacedObject>).use;
    if (!use) return;
    const result = use(hooks);
    if (result !== "") world.showNotice(result);
  }
}
