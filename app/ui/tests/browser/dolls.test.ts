// The gallery's dolls in chromium: the section for a person to judge (a
// screenshot), and figures drawn large keep whole dots: clear or opaque.
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {ARTIFACTS, galleryHarness} from "./harness";

type Scope = {
  __gallery: {
    state: {drawn: number};
    dolls: {alphasAtScale5(look: Record<string, string>, direction: string): number[]};
  };
};

const served = galleryHarness();

describe("the gallery's dolls in chromium", () => {
  it("shows every style and colour, four directions in three poses, every eye shape and clothing style", async () => {
    const run = await served.open({width: 1400, height: 900});
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
    mkdirSync(ARTIFACTS, {recursive: true});
    await run.page.locator("#dolls").screenshot({path: join(ARTIFACTS, "gallery_dolls.png")});
    const groups = run.page.locator("#dolls .objects-group");
    expect(await groups.count()).toBe(5);
    for (let i = 0; i < 5; i++) await groups.nth(i).screenshot({path: join(ARTIFACTS, `gallery_dolls_${i + 1}.png`)});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    [{}, "down"],
    [{hair: "longwave", hairColor: "blue"}, "right"],
    [{hair: "tealspike", eyeShape: "star"}, "up"],
  ])("draws %o facing %s at ×5 with only clear and opaque dots", async (look, direction) => {
    const run = await served.open();
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
    const alphas = await run.page.evaluate(([l, d]) => (window as unknown as Scope).__gallery.dolls.alphasAtScale5(l, d), [look, direction] as const);
    expect(alphas).toEqual([0, 255]);
    await run.context.close();
  });
});
