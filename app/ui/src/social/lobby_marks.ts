// What the user has seen of the lobby chat, per account and across restarts:
// the newest mention seen and the newest message seen. Both only rise. The
// stored value is one object from account id to message number; another
// program version or a hand edit may leave anything there, so entries that
// are not numbers are passed over and the whole value falls back to empty.
import type {PageStorage} from "../core/storage";

export const MENTION_SEEN_KEY = "tv-lobby-chat-mention-seen";
export const LATEST_SEEN_KEY = "tv-lobby-chat-seen-latest";

export type MarkKind = "mention" | "latest";

const KEYS: Record<MarkKind, string> = {mention: MENTION_SEEN_KEY, latest: LATEST_SEEN_KEY};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored marks of `kind`: numeric entries only. */
export function readMarks(storage: PageStorage, kind: MarkKind): Map<string, number> {
  const stored = storage.read<Record<string, unknown>>(KEYS[kind], isObject, {});
  const marks = new Map<string, number>();
  for (const [account, value] of Object.entries(stored)) {
    if (typeof value === "number" && Number.isFinite(value)) marks.set(account, value);
  }
  return marks;
}

/**
 * The marks of every account the page met, read from the store once per
 * account and kept in memory after, so they hold when the store refuses.
 */
export class LobbyMarks {
  private readonly memory: Record<MarkKind, Map<string, number | null>> = {mention: new Map(), latest: new Map()};

  constructor(private readonly storage: PageStorage) {}

  /** The account's mark; null when it has none yet (its first run). */
  get(kind: MarkKind, account: string): number | null {
    const kept = this.memory[kind];
    if (!kept.has(account)) kept.set(account, readMarks(this.storage, kind).get(account) ?? null);
    return kept.get(account) ?? null;
  }

  /** The first run of an account: both marks at the newest number, so older mentions count as seen. */
  start(account: string, newest: number): void {
    for (const kind of ["mention", "latest"] as const) {
      if (this.get(kind, account) === null) this.raise(kind, account, newest);
    }
  }

  /** Raises the mark to `value`; a lower value changes nothing. */
  raise(kind: MarkKind, account: string, value: number): void {
    const current = this.get(kind, account);
    if (current !== null && value <= current) return;
    this.memory[kind].set(account, value);
    const stored = readMarks(this.storage, kind);
    stored.set(account, Math.max(value, stored.get(account) ?? value));
    this.storage.write(KEYS[kind], Object.fromEntries(stored));
  }
}
