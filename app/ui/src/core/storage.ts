// The page's local storage. Every key begins "tv-"; a missing, unreadable or
// malformed value reads as the caller's fallback, and a store that refuses
// (full, disabled, private mode) never breaks the screen that writes.
export interface PageStorage {
  read<T>(key: string, validate: (value: unknown) => value is T, fallback: T): T;
  /** False when the value could not be kept. */
  write(key: string, value: unknown): boolean;
  remove(key: string): void;
  /** A flag or key kept as its bare text ("1", "tokyo"), as other pages of the same store read it. */
  readText(key: string): string | null;
  writeText(key: string, value: string): boolean;
}

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const PREFIX = "tv-";

export function createStorage(open: () => Store | null): PageStorage {
  const store = (): Store | null => {
    try {
      return open();
    } catch {
      return null;
    }
  };
  return {
    read(key, validate, fallback) {
      if (!key.startsWith(PREFIX)) return fallback;
      try {
        const text = store()?.getItem(key);
        if (text === null || text === undefined) return fallback;
        const value: unknown = JSON.parse(text);
        return validate(value) ? value : fallback;
      } catch {
        return fallback;
      }
    },
    write(key, value) {
      if (!key.startsWith(PREFIX)) return false;
      try {
        const text = JSON.stringify(value);
        if (text === undefined) return false;
        const target = store();
        if (target === null) return false;
        target.setItem(key, text);
        return true;
      } catch {
        return false;
      }
    },
    readText(key) {
      if (!key.startsWith(PREFIX)) return null;
      try {
        return store()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    writeText(key, value) {
      if (!key.startsWith(PREFIX)) return false;
      try {
        const target = store();
        if (target === null) return false;
        target.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
    remove(key) {
      if (!key.startsWith(PREFIX)) return;
      try {
        store()?.removeItem(key);
      } catch {
        // nothing kept is nothing lost
      }
    },
  };
}

export function localPageStorage(win: Window = window): PageStorage {
  return createStorage(() => win.localStorage);
}
