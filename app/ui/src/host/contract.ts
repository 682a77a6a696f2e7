// What the desktop shell puts on the page as window.__TOVALUNE_HOST__.
export interface HostEvent<P = unknown> {
  event: string;
  payload: P;
}

export interface HostObject {
  /** Resolves with the command's answer; rejects with the shell's error text. */
  invoke(name: ShellCommand, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: HostEventName, callback: (event: HostEvent) => void): Promise<unknown>;
  writeClipboard(text: string): Promise<unknown>;
}

export const SHELL_COMMANDS = [
  "tv_command",
  "tv_snapshot",
  "tv_start_error",
  "tv_booted",
  "tv_boot_failed",
  "app_quit",
  "app_info",
  "app_reveal_path",
  "app_pick_audio_file",
  "app_pick_folder",
  "airdrop_mode",
  "app_update_check",
  "app_update_download",
  "app_update_install",
  "app_install_daw_plugin",
  "youtube_status",
  "youtube_install",
  "youtube_fetch",
] as const;

export type ShellCommand = (typeof SHELL_COMMANDS)[number];

/**
 * "tv": one engine event's JSON text; "youtube": {stage, done, total};
 * "update-progress": {done, total} in bytes during app_update_download;
 * "file-drop": {paths}.
 */
export type HostEventName = "tv" | "youtube" | "update-progress" | "file-drop";

/** Bytes of the new version downloaded; `total` null when the server gave no length. */
export interface UpdateProgress {
  done: number;
  total: number | null;
}

export interface YoutubeProgress {
  stage: string;
  done: number;
  total: number;
}

export interface AppLinks {
  site?: string;
  listen_page?: string;
  discord?: string;
  threads?: string;
  instagram?: string;
  support_mail?: string;
}

export interface AppInfo {
  daw_plugin: boolean;
  platform: string;
  updater: boolean;
  version: string;
  youtube: boolean;
  links?: AppLinks;
}

export function findHost(win: object): HostObject | null {
  const host = (win as {__TOVALUNE_HOST__?: unknown}).__TOVALUNE_HOST__;
  if (typeof host !== "object" || host === null) return null;
  const h = host as Partial<HostObject>;
  if (typeof h.invoke !== "function" || typeof h.listen !== "function") return null;
  return host as HostObject;
}
