// The engine's look commands: look.set, look.instrument and character.set,
// with its checks and words, and their effect on the snapshot's look and
// character.
import {EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost} from "./fake_host";

export const LOOK_WORDS = {
  badLook: "外觀格式不對",
  badInstrument: "樂器代碼不對",
  badCharacter: "完整角色代碼不對",
  inRoom: "出了練團室才能換裝",
} as const;

const MAX_LOOK_BYTES = 120;
// The engine trims what GLib calls white space, with U+000B and U+0085.
const WHITE = /^[\t\n\v\f\r\u0085\p{Zs}\p{Zl}\p{Zp}]+|[\t\n\v\f\r\u0085\p{Zs}\p{Zl}\p{Zp}]+$/gu;

export const trimWhite = (text: string): string => text.replace(WHITE, "");

/** The look trimmed when it is 1 to 120 bytes of ASCII letters, digits and , - . = _; else null. */
export function sanitizeLook(text: string): string | null {
  const trimmed = trimWhite(text);
  return trimmed.length >= 1 && trimmed.length <= MAX_LOOK_BYTES && /^[A-Za-z0-9,\-.=_]+$/.test(trimmed) ? trimmed : null;
}

export function isSlug(text: string): boolean {
  return /^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$/.test(text);
}

export function installLookCommands(fake: FakeHost): void {
  const own = (): string => (typeof fake.snapshot.look === "string" ? fake.snapshot.look : "");
  fake.engine.on("look.set", (_args, _fake, raw) => {
    const {look} = readArgs(raw, "LookChange", {look: {type: "string", required: true}}) as {look: string};
    const checked = sanitizeLook(look);
    if (checked === null) throw new EngineRefusal("failed", LOOK_WORDS.badLook);
    fake.setState({look: checked});
    return {};
  });
  fake.engine.on("look.instrument", (_args, _fake, raw) => {
    const {instrument} = readArgs(raw, "InstrumentChange", {instrument: {type: "string", required: true}}) as {instrument: string};
    const items = own().split(",");
    let look: string | null;
    if (instrument === "") {
      // Empty items stay, so a look left with nothing valid becomes none.
      look = sanitizeLook(items.filter((item) => !item.startsWith("i=")).join(","));
    } else {
      if (!/^[A-Za-z0-9]*$/.test(instrument)) throw new EngineRefusal("failed", LOOK_WORDS.badInstrument);
      look = sanitizeLook([...items.filter((item) => item !== "" && !item.startsWith("i=")), `i=${instrument}`].join(","));
      if (look === null) throw new EngineRefusal("failed", LOOK_WORDS.badInstrument);
    }
    fake.setState({look});
    return {};
  });
  fake.engine.on("character.set", (_args, _fake, raw) => {
    const {character} = readArgs(raw, "CharacterChange", {character: {type: "string", required: true}}) as {character: string};
    const trimmed = trimWhite(character);
    if (trimmed !== "" && !isSlug(trimmed)) throw new EngineRefusal("failed", LOOK_WORDS.badCharacter);
    if (fake.snapshot.in_room === true) throw new EngineRefusal("in_room", LOOK_WORDS.inRoom);
    fake.setState({character: trimmed === "" ? null : trimmed});
    return {};
  });
}
