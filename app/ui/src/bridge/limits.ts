// How long the page waits for each answer. A lost answer (an engine that
// stopped, a shell that never replies) must not leave a screen waiting for
// ever; the limits are above the longest the other side may legitimately take.
const SECOND = 1000;
const MINUTE = 60 * SECOND;

export const DEFAULT_LIMIT_MS = 30 * SECOND;

export const ENGINE_LIMITS_MS: Readonly<Record<string, number>> = {
  "api.call": 60 * SECOND,
  "room.join": 60 * SECOND,
  "room.seat": 60 * SECOND,
  "room.leave": 60 * SECOND,
  "account.rename": 60 * SECOND,
  // The engine itself waits up to 180 s for the service to prepare a room.
  "room.open": 200 * SECOND,
};

export const SHELL_LIMITS_MS: Readonly<Record<string, number>> = {
  // Counted from the last "update-progress" event (the shell sends one as
  // bytes arrive, at most four a second), so a slow download that still
  // moves never fails and one silent for a minute does.
  app_update_download: MINUTE,
  app_update_install: 120 * SECOND,
  app_pick_folder: 10 * MINUTE,
  app_pick_audio_file: 10 * MINUTE,
  // Counted from the last progress event, not from the start.
  youtube_install: 5 * MINUTE,
  youtube_fetch: 5 * MINUTE,
};

/** The shell commands whose limit restarts at each event of their own progress. */
export const PROGRESS_RESETS: Readonly<Record<string, "youtube" | "update-progress">> = {
  youtube_install: "youtube",
  youtube_fetch: "youtube",
  app_update_download: "update-progress",
};

export function engineLimit(cmd: string): number {
  return ENGINE_LIMITS_MS[cmd] ?? DEFAULT_LIMIT_MS;
}

export function shellLimit(name: string): number {
  return SHELL_LIMITS_MS[name] ?? DEFAULT_LIMIT_MS;
}
