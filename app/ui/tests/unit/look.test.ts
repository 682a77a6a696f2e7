import {describe, expect, it} from "vitest";
import {
  LOOK_FIELDS,
  colourName,
  decodeLook,
  defaultLook,
  encodeLook,
  fieldValues,
  fnv1a,
  FORMER_HAIR,
  instrumentName,
  memberLook,
  nextInstrument,
  nextInstrumentOrNone,
  type Look,
} from "../../src/look/look";
import {sanitizeLook} from "../fake-host/look_commands";

describe("the look text", () => {
  it.each<[string, unknown, Look]>([
    ["former hair, alias, unknown code, a bad pack id", "h=mohawk,hc=yellow,x=1,es=keen,c=Bad", {hair: "frontspike", hairColor: "gold", eyeShape: "keen"}],
    ["a pack id alone", "c=shadow", {character: "shadow"}],
    ["an empty value", "h=", {}],
    ["a pack id of 33 characters", `c=${"a".repeat(33)}`, {}],
    ["a pack id of 32 characters", `c=${"a".repeat(32)}`, {character: "a".repeat(32)}],
    ["a pack id starting with -", "c=-ab", {}],
    ["a pack id ending with -", "c=ab-", {}],
    ["a skin that is dark stays dark", "s=dark", {skin: "dark"}],
    ["a hair colour that is dark is grey", "hc=dark", {hairColor: "grey"}],
    ["an alias not in the set", "s=yellow", {}],
    ["a later item overrides", "h=bob,h=hime", {hair: "hime"}],
    ["a value cut at its =", "i=eg=x", {instrument: "eg"}],
    ["an item without =", "h,s=tan", {skin: "tan"}],
    ["audience is no stored instrument", "i=audience", {}],
    ["not a text", 42, {}],
    ["null", null, {}],
  ])("decodes %s", (_why, text, look) => {
    expect(decodeLook(text)).toEqual(look);
  });

  it("writes the fields in order, never the character", () => {
    expect(encodeLook({hair: "bob", skin: "tan", instrument: "eg", character: "shadow"})).toBe("h=bob,s=tan,i=eg");
    expect(encodeLook({instrument: "d", hair: "hime", shoes: ""})).toBe("h=hime,i=d");
    expect(encodeLook({})).toBe("");
  });

  it("keeps every value of every set through encode and decode", () => {
    for (const {field} of LOOK_FIELDS) {
      for (const value of fieldValues(field)) expect(decodeLook(encodeLook({[field]: value}))).toEqual({[field]: value});
    }
    for (const [former, current] of Object.entries(FORMER_HAIR)) expect(decodeLook(`h=${former}`)).toEqual({hair: current});
  });

  it("makes its longest look within the engine's rule", () => {
    const longest = (values: string[]): string => values.reduce((a, b) => (b.length > a.length ? b : a));
    const look: Look = {};
    for (const {field} of LOOK_FIELDS) look[field] = longest(fieldValues(field));
    const text = encodeLook(look);
    expect(new TextEncoder().encode(text).length).toBe(119);
    expect(sanitizeLook(text)).toBe(text);
  });
});

describe("the default look", () => {
  it("hashes code points with FNV-1a", () => {
    expect(fnv1a("")).toBe(2166136261);
    expect(fnv1a("a")).toBe(0xe40c292c);
    expect(fnv1a("foobar")).toBe(0xbf9cf968);
    // One code point beyond the BMP, not its two UTF-16 units.
    const seed = "x\u{1f3b8}";
    let hash = 2166136261n;
    for (const cp of [0x78n, 0x1f3b8n]) hash = ((hash ^ cp) * 16777619n) % 2n ** 32n;
    expect(fnv1a(seed)).toBe(Number(hash));
  });

  it("never picks the darkest skins, keen eyes, a suit, a former hair name, an instrument or a character", () => {
    const seen = new Map<string, Set<string>>();
    for (let i = 0; i < 3000; i++) {
      const look = defaultLook(`member${i}`);
      expect(look).toEqual(defaultLook(`member${i}`));
      expect(look.instrument).toBeUndefined();
      expect(look.character).toBeUndefined();
      for (const [field, value] of Object.entries(look)) {
        if (!seen.has(field)) seen.set(field, new Set());
        seen.get(field)!.add(value as string);
      }
    }
    expect([...seen.get("skin")!].sort()).toEqual(["brown", "fair", "natural", "olive", "porcelain", "tan", "warm"]);
    expect(seen.get("eyeShape")!.has("keen")).toBe(false);
    expect(seen.get("topStyle")!.has("suit")).toBe(false);
    // Spiky, mohawk, wolf, eyecover and the bob's five map onto five current styles.
    expect([...seen.get("hair")!].sort()).toEqual(["bob", "comma", "frontspike", "hush", "longwave"]);
    expect(seen.get("hairColor")!.size).toBe(10);
    expect(seen.get("shoes")!.size).toBe(12);
    expect(defaultLook("ann")).not.toEqual(defaultLook("Ann"));
  });

  it("is a fixed look for a seed on every machine", () => {
    expect(encodeLook(defaultLook("ann"))).toMatchInlineSnapshot(`"h=bob,hc=white,s=porcelain,es=round,e=blue,ts=long,t=khaki,bs=pants,b=khaki,fs=sneaker,f=green"`);
  });
});

describe("instruments and members", () => {
  it.each<[string, () => unknown, unknown]>([
    ["none then the first", () => nextInstrumentOrNone("", 1), "d"],
    ["audience back to the last", () => nextInstrumentOrNone("audience", -1), "o"],
    ["the last to audience", () => nextInstrumentOrNone("o", 1), "audience"],
    ["an unknown backwards", () => nextInstrument("zz", -1), "o"],
    ["an unknown forwards", () => nextInstrument("zz", 1), "d"],
    ["wrapping forwards", () => nextInstrument("o", 1), "d"],
    ["two steps", () => nextInstrument("d", 2), "eg"],
    ["names", () => [instrumentName("eg"), instrumentName(""), instrumentName("audience"), instrumentName(undefined)], ["電吉他", "沒帶樂器", "沒帶樂器", "沒帶樂器"]],
    ["colour names", () => [colourName("dark"), colourName("denim"), colourName("brown"), colourName("coal")], ["深棕", "牛仔", "棕", "墨紫黑"]],
    ["a member's look over the name's default", () => memberLook("ann", 3, "h=hime,i=d"), {...defaultLook("ann"), hair: "hime", instrument: "d"}],
    ["a member without a name by id", () => memberLook("", 3, ""), defaultLook("3")],
    ["a member whose text is no text", () => memberLook("bo", 1, null), defaultLook("bo")],
  ])("%s", (_what, run, expected) => {
    expect(run()).toEqual(expected);
  });
});
