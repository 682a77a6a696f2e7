// The chime for a new mention (and, once the people's messages land, a new
// private message): the engine plays it. It rings when the newest unseen
// mention rises above the one rung for before, never for what was already
// there when the account's first state came.

export const CHIME_TAG = "提示音";

/** A further reason to ring, checked on every step (e.g. a private conversation's unread count rising). */
export interface ChimeRule {
  /** Whether to ring now. */
  rises(): boolean;
  /** The signed-in account changed. */
  reset(): void;
}

export interface ChimeDeps {
  /** Sends the engine's `chime`; its failures are the caller's to ignore. */
  ring(): Promise<unknown>;
  logError(tag: string, error: unknown): void;
}

export interface Chime {
  /**
   * On every engine state change: `account` is the signed-in account (null
   * signed out), `mentions` the sequence numbers of the unseen lines that
   * mention the player. Returns whether it rang.
   */
  step(account: string | null, mentions: readonly number[]): boolean;
  /** Adds a rule; the people's messages register theirs here. */
  register(rule: ChimeRule): void;
}

export function createChime(deps: ChimeDeps): Chime {
  const rules: ChimeRule[] = [];
  let owner: string | null = null;
  let seen: number | null = null;

  const ring = (): void => {
    try {
      deps.ring().catch((e: unknown) => deps.logError(CHIME_TAG, e));
    } catch (e) {
      deps.logError(CHIME_TAG, e);
    }
  };

  return {
    step(account, mentions) {
      if (account !== owner) {
        owner = account;
        seen = null;
        for (const rule of rules) {
          try {
            rule.reset();
          } catch (e) {
            deps.logError(CHIME_TAG, e);
          }
        }
      }
      if (account === null) return false;
      let newest = 0;
      for (const seq of mentions) if (Number.isFinite(seq) && seq > newest) newest = seq;
      let rings = false;
      if (seen === null) seen = newest;
      else if (newest > seen) {
        seen = newest;
        rings = true;
      }
      for (const rule of rules) {
        try {
          if (rule.rises()) rings = true;
        } catch (e) {
          deps.logError(CHIME_TAG, e);
        }
      }
      if (rings) ring();
      return rings;
    },
    register(rule) {
      rules.push(rule);
    },
  };
}
