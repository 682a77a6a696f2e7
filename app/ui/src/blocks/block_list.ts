import type {EngineState} from "../bridge/bridge";
import {record} from "../core/snapshot";

// The block list's model: which account ids the engine blocks, how they page,
// and the names the service gives them. Pure: the panel draws from it.

export const BLOCKS_PER_PAGE = 5;
export const BLOCKS_PATH = "/v1/me/blocks";

export const BLOCK_TEXTS = {
  title: "黑名單列表",
  hint: "封鎖的人你聽不到、看不到;對方不會知道 · Esc 關閉",
  empty: "沒有封鎖任何人",
  loading: "讀取中…",
  unblock: "解除",
  back: "返回",
} as const;

/** The engine's blocked account ids, in its order; anything but a text is no id. */
export function blockedIds(state: EngineState | null): string[] {
  const list = state?.blocked;
  if (!Array.isArray(list)) return [];
  return list.filter((id): id is string => typeof id === "string" && id !== "");
}

export function blockPages(count: number): number {
  return Math.max(1, Math.ceil(count / BLOCKS_PER_PAGE));
}

/** The panel's subtitle: the count and " 人", nothing when none is blocked. */
export function blockedSubtitle(count: number): string {
  return count > 0 ? `${count} 人` : "";
}

/** The page `page` moved by `step`, wrapping around `pages`. */
export function wrapPage(page: number, step: number, pages: number): number {
  return (((page + step) % pages) + pages) % pages;
}

/** The ids page `page` shows (a page past the end shows the last one's). */
export function pageOf(ids: readonly string[], page: number): {page: number; pages: number; ids: string[]} {
  const pages = blockPages(ids.length);
  const at = Math.min(Math.max(0, page), pages - 1);
  return {page: at, pages, ids: ids.slice(at * BLOCKS_PER_PAGE, (at + 1) * BLOCKS_PER_PAGE)};
}

/**
 * The names in the service's block-list reply: accounts[].account_id to its
 * display_name; an entry without both as texts is passed over.
 */
export function blockNames(reply: unknown): Map<string, string> {
  const names = new Map<string, string>();
  const accounts = record(reply)?.accounts;
  if (!Array.isArray(accounts)) return names;
  for (const entry of accounts) {
    const account = record(entry);
    const id = account?.account_id;
    const name = account?.display_name;
    if (typeof id === "string" && id !== "" && typeof name === "string" && name !== "") names.set(id, name);
  }
  return names;
}
