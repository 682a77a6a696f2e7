// Invite codes as members pass them around: six characters of an alphabet
// without 0, O, 1 and I, often pasted inside a whole chat message.

export const ROOM_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
export const ROOM_CODE_LENGTH = 6;

const RUN = /[A-HJ-NP-Z2-9]+/g;

/**
 * The code in a pasted text: the first run of code characters at least six
 * long, else the first run, cut to six; "" when there is none.
 */
export function extractRoomCode(text: string): string {
  const runs = text.toUpperCase().match(RUN) ?? [];
  const run = runs.find((r) => r.length >= ROOM_CODE_LENGTH) ?? runs[0] ?? "";
  return run.slice(0, ROOM_CODE_LENGTH);
}

/** A typed key as a code character (upper-cased), or null when it is not one. */
export function codeCharacter(key: string): string | null {
  if (key.length !== 1) return null;
  const upper = key.toUpperCase();
  return ROOM_CODE_ALPHABET.includes(upper) ? upper : null;
}
