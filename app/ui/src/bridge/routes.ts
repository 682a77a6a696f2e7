// The page's route paths and the engine command behind each.
export const GET_ROUTES = ["/api/state", "/api/settings", "/api/devices", "/api/moves", "/api/login"] as const;

export const POST_ROUTES: Readonly<Record<string, string>> = {
  "/api/join": "room.join",
  "/api/open": "room.open",
  "/api/open/cancel": "room.cancel_open",
  "/api/metronome": "metronome.set",
  "/api/volume": "mixer.volume",
  "/api/channel": "mixer.channel",
  "/api/space": "mixer.space",
  "/api/master": "mixer.master",
  "/api/block": "block.set",
  "/api/look": "look.set",
  "/api/character": "character.set",
  "/api/instrument": "look.instrument",
  "/api/presence": "presence.set",
  "/api/move": "room.move",
  "/api/audio": "audio.capture",
  "/api/say": "chat.say",
  "/api/say/retry": "chat.retry",
  "/api/pgm": "pgm.control",
  "/api/tap": "tap",
  "/api/input": "input.set",
  "/api/output": "output.set",
  "/api/mute": "input.mute",
  "/api/input-restore": "input.restore",
  "/api/reveal": "room.reveal",
  "/api/rename": "account.rename",
  "/api/device": "device.set",
  "/api/settings": "settings.save",
  "/api/logout": "account.sign_out",
  "/api/login/start": "account.sign_in",
};

export const QUIT_ROUTE = "/api/quit";

export function routePath(path: string): string {
  const query = path.indexOf("?");
  return query < 0 ? path : path.slice(0, query);
}

/**
 * The service path for api.call: each {name} replaced by its parameter,
 * encoded as one URL component. A placeholder in the path part (before "?")
 * whose parameter is missing or empty refuses the call: "/v1/me/follows/"
 * would reach another endpoint. In the query an absent value stays empty.
 */
export function fillPath(template: string, params: Record<string, unknown> | undefined): string | null {
  const query = template.indexOf("?");
  let refused = false;
  const fill = (part: string, required: boolean): string =>
    part.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name: string) => {
      const value = params?.[name];
      const text = value === undefined || value === null ? "" : String(value);
      if (required && text === "") refused = true;
      return encodeURIComponent(text);
    });
  const filled = query < 0 ? fill(template, true) : fill(template.slice(0, query), true) + fill(template.slice(query), false);
  return refused ? null : filled;
}
