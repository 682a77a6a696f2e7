// The page's style as the build ships it: the product's index.html without its
// scripts (its skeleton and its five style blocks), with what each test puts
// into the body, in chromium.
import {afterAll, beforeAll, describe, expect, it} from "vitest";
import type {Browser, Page} from "playwright-core";
import {connect, embeddedFiles, openPage, pixel, serve, type PageOptions, type PageRun, type Served} from "./harness";

let browser: Browser;
let served: Served;
const runs: PageRun[] = [];

function stylePage(body: string): Buffer {
  const html = embeddedFiles().get("/app/index.html")!.toString("utf8");
  const bare = html.replace(/<script>[\s\S]*?<\/script>\n/, "").replace('<script src="app.min.js"></script>\n', "");
  if (bare.includes("<script")) throw new Error("the test page still holds a script");
  return Buffer.from(bare.replace("</body>", `${body}\n</body>`));
}

const PAGES: Record<string, string> = {
  plain: "",
  select: `
    <div class="sq-box" id="panel" style="font-size:24px">hello world in a panel</div>
    <input id="field" style="font-size:24px" value="hello world">
    <textarea id="area" style="font-size:24px">hello world</textarea>
    <div class="selectable" id="lines" style="font-size:24px"><div>hello world</div><div>second line</div></div>
    <p id="para" style="color:#48483e;background:#e9e3d4">plain <b id="bold">bold</b></p>
    <button id="plain-button">按鈕</button>`,
  motion: `
    <div id="anims"></div>
    <div id="track" style="width:200px;height:4px"><div id="bar" class="bar-run" style="height:4px;background:#000"></div></div>`,
  modes: `
    <div id="hud-alert" class="show">沒有輸入裝置，團員聽不到你。</div>
    <div id="hall" style="padding:16px">
      <div class="hl-toolbar" style="padding:12px;font-size:24px">練團街 <button class="hl-button">開房</button> <button class="hl-button selected">全部</button></div>
      <div class="hl-card" style="margin-top:14px;padding:12px;width:280px;font-size:18px">一號房 · 3/6 人</div>
    </div>
    <aside id="sidebar">
      <div class="sq-box sq-lit" style="padding:8px;background:var(--oat-panel);font-size:18px">練團室 <b>ABC123</b></div>
      <p><button class="sq-button" style="font-size:18px">錄音介面設定</button> <button class="sq-button on" style="font-size:18px">譜架</button></p>
      <div class="wd-card" style="padding:8px">連線中斷</div>
      <p><button class="dk-button">結束</button> <button class="wd-confirm">離開</button></p>
    </aside>`,
};

beforeAll(async () => {
  browser = await connect();
  const files = embeddedFiles();
  for (const [name, body] of Object.entries(PAGES)) files.set(`/app/style_${name}.html`, stylePage(body));
  served = await serve(files);
});

afterAll(async () => {
  for (const run of runs) await run.context.close();
  await browser?.close();
  await served?.close();
});

async function open(name: string, options: PageOptions = {}): Promise<Page> {
  const run = await openPage(browser, served, options);
  runs.push(run);
  await run.page.goto(`${served.origin}/app/style_${name}.html`);
  // The boot screen covers the window from the first paint; the page's script
  // hides it once started.
  await run.page.evaluate(() => (document.getElementById("boot-screen")!.hidden = true));
  return run.page;
}

// Lowest first; the boot screen keeps its own rule and stands between the
// backing-track menus and the sign-in screen.
const LAYERS = [
  "--layer-sidebar", "--layer-notice", "--layer-people", "--layer-device", "--layer-toast", "--layer-window",
  "--layer-dialog", "--layer-wardrobe", "--layer-people-menu", "--layer-track-menu", "#boot-screen",
  "--layer-sign-in", "--layer-start-hint", "--layer-start-failure", "--layer-help", "--layer-mic-hint",
  "--layer-confirm", "--layer-tour", "--layer-banned", "--layer-update-required",
];

describe("the page's style", () => {
  it("stacks each full-window layer over every one below it", async () => {
    const page = await open("plain");
    const covered = await page.evaluate((layers) => {
      const boot = document.getElementById("boot-screen")!;
      boot.hidden = true;
      // Added highest first, so that the order of the elements alone would
      // stack them the wrong way round.
      const entries = new Map<string, HTMLElement>([["#boot-screen", boot]]);
      for (const name of [...layers].reverse()) {
        if (name.startsWith("#")) continue;
        const overlay = document.createElement("div");
        overlay.className = "overlay";
        overlay.style.zIndex = `var(${name})`;
        overlay.style.background = "#345";
        overlay.textContent = name;
        overlay.hidden = true;
        document.body.appendChild(overlay);
        entries.set(name, overlay);
      }
      const top: string[] = [];
      for (const name of layers) {
        entries.get(name)!.hidden = false;
        const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
        top.push([...entries].find(([, element]) => element.contains(hit))?.[0] ?? String(hit?.nodeName));
      }
      return top;
    }, LAYERS);
    expect(covered).toEqual(LAYERS);
  });

  it("gives the regions their layers, and no layer is left unset", async () => {
    const page = await open("modes");
    const layers = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const z = (id: string) => getComputedStyle(document.getElementById(id)!).zIndex;
      document.body.className = "studio";
      const sidebar = z("sidebar");
      const alert = z("hud-alert");
      document.body.className = "hall hall-device";
      const game = z("game");
      return {
        sidebar, alert, game,
        boot: z("boot-screen"),
        table: {sidebar: root.getPropertyValue("--layer-sidebar").trim(), notice: root.getPropertyValue("--layer-notice").trim(),
                device: root.getPropertyValue("--layer-device").trim(), boot: root.getPropertyValue("--layer-boot").trim()},
      };
    });
    expect(layers).toEqual({sidebar: "3", alert: "4", game: "6", boot: "25",
                            table: {sidebar: "3", notice: "4", device: "6", boot: "25"}});
  });

  it("selects nothing on a double-click in a panel, a word in an input, a text area and an opted-in line list", async () => {
    const page = await open("select");
    const wordAt = async (id: string) => {
      await page.evaluate(() => getSelection()?.removeAllRanges());
      const box = (await page.locator(`#${id}`).boundingBox())!;
      await page.mouse.dblclick(box.x + 12, box.y + 14);
      return page.evaluate((id) => {
        const element = document.getElementById(id)!;
        if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) {
          return element.value.slice(element.selectionStart ?? 0, element.selectionEnd ?? 0);
        }
        return getSelection()?.toString().trim() ?? "";
      }, id);
    };
    expect(await wordAt("panel")).toBe("");
    expect(await wordAt("field")).toBe("hello");
    expect(await wordAt("area")).toBe("hello");
    expect(await wordAt("lines")).toBe("hello");
  });

  it("draws text in the page's font, 12 px #ddd on #1b1b22, and b in white at the normal weight", async () => {
    const page = await open("select");
    const text = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      const body = style("body");
      const button = style("#plain-button");
      const bold = style("#bold");
      return {
        body: [body.fontFamily, body.fontSize, body.color, body.backgroundColor],
        controls: ["#plain-button", "#field", "#area"].map((s) => style(s).fontFamily === body.fontFamily),
        buttonSize: button.fontSize,
        padding: button.padding,
        bold: [bold.fontWeight, bold.color],
      };
    });
    expect(text).toEqual({
      body: ['"Cubic 11", system-ui, sans-serif', "12px", "rgb(221, 221, 221)", "rgb(27, 27, 34)"],
      controls: [true, true, true],
      buttonSize: "12px",
      padding: "6px 12px",
      bold: ["400", "rgb(255, 255, 255)"],
    });
  });

  describe("animations", () => {
    const OFF = ["sb-leave-blink", "tv-badge-breathe", "cs-caret", "rec-blink", "backing-bar-run"];
    const STAY = ["tv-blink", "online-toast-in", "online-toast-out", "lc-flash"];
    const running = (page: Page) =>
      page.evaluate((names) => {
        const anims = document.getElementById("anims")!;
        const out: Record<string, string[]> = {};
        for (const name of names) {
          const element = anims.appendChild(document.createElement("div"));
          element.style.animation = `var(--anim-${name})`;
          out[name] = element.getAnimations().map((a) => (a as CSSAnimation).animationName);
        }
        return out;
      }, [...OFF, ...STAY]);
    const barLeft = (page: Page) =>
      page.evaluate(() => document.getElementById("bar")!.getBoundingClientRect().left - document.getElementById("track")!.getBoundingClientRect().left);

    it("runs every animation under its own name", async () => {
      const page = await open("motion", {reducedMotion: "no-preference"});
      const all = [...OFF, ...STAY];
      expect(await running(page)).toEqual(Object.fromEntries(all.map((name) => [name, [name]])));
    });

    it("stills the decorating ones under reduced motion, with the loader's bar standing at 35 %", async () => {
      const page = await open("motion", {reducedMotion: "reduce"});
      expect(await running(page)).toEqual({
        ...Object.fromEntries(OFF.map((name) => [name, []])),
        ...Object.fromEntries(STAY.map((name) => [name, [name]])),
      });
      expect(await barLeft(page)).toBe(70);
    });
  });

  describe("page modes", () => {
    type Seen = {header: boolean; alert: boolean; sidebar: boolean; hall: boolean; overflow: string};
    const MODES: {mode: string; seen: Seen; paper: [number, number, number]}[] = [
      {mode: "", seen: {header: true, alert: true, sidebar: false, hall: false, overflow: "visible"}, paper: [0x1b, 0x1b, 0x22]},
      {mode: "hall", seen: {header: false, alert: false, sidebar: false, hall: true, overflow: "hidden"}, paper: [0xe9, 0xe3, 0xd4]},
      {mode: "hall hall-device", seen: {header: false, alert: false, sidebar: false, hall: true, overflow: "hidden"}, paper: [0xe9, 0xe3, 0xd4]},
      {mode: "studio", seen: {header: false, alert: true, sidebar: true, hall: false, overflow: "visible"}, paper: [0xe9, 0xe3, 0xd4]},
      {mode: "personal-space", seen: {header: false, alert: false, sidebar: false, hall: false, overflow: "visible"}, paper: [0xd9, 0xdd, 0xcd]},
    ];

    it.each(MODES)("body class '$mode'", async ({mode, seen, paper}) => {
      const run = await openPage(browser, served);
      runs.push(run);
      const {page} = run;
      await page.goto(`${served.origin}/app/style_modes.html`);
      const shown = await page.evaluate((mode) => {
        document.getElementById("boot-screen")!.hidden = true;
        document.getElementById("hud")!.innerHTML = "<span>練團室</span><span>3/6 人</span><span class=\"muted\">邀請碼 <b>ABC123</b></span>";
        document.documentElement.style.setProperty("--map-cx", "420px");
        const game = document.getElementById("game") as HTMLCanvasElement;
        game.width = 768;
        game.height = 480;
        // The script's margin places the map; over the hall it sets none.
        if (!mode.includes("hall")) game.style.margin = "24px";
        const draw = game.getContext("2d")!;
        // Over the hall only a device panel is drawn; the rest stays clear.
        if (!mode.includes("hall-device")) {
          draw.fillStyle = "#6b4f36";
          draw.fillRect(0, 0, 768, 480);
        }
        draw.fillStyle = "#f0b429";
        draw.fillRect(100, 100, 256, 160);
        document.body.className = mode;
        const visible = (id: string) => {
          const element = document.querySelector(id) as HTMLElement;
          return element.getClientRects().length > 0;
        };
        return {
          seen: {header: visible("header"), alert: visible("#hud-alert"), sidebar: visible("#sidebar"), hall: visible("#hall"),
                 overflow: getComputedStyle(document.body).overflow},
          alertCentre: (() => {
            const r = document.getElementById("hud-alert")!.getBoundingClientRect();
            return Math.round(r.left + r.width / 2);
          })(),
          sidebar: (() => {
            const r = document.getElementById("sidebar")!.getBoundingClientRect();
            return [r.right, r.width, r.top, r.bottom];
          })(),
          gameAt: (() => {
            const r = game.getBoundingClientRect();
            return [r.left, r.top];
          })(),
          onTop: document.elementFromPoint(120, 120)?.closest("#hall, #game")?.id ?? "",
        };
      }, mode);
      expect(shown.seen).toEqual(seen);
      expect(await pixel(page, 1270, 790)).toEqual(paper);
      if (mode === "studio") {
        // The sidebar on the right edge over the full height; the map framed
        // 4 px in --oat-border; the alert strip centred on the map.
        expect(shown.sidebar).toEqual([1280, 300, 0, 800]);
        expect(await pixel(page, 22, 200)).toEqual([0x8b, 0x79, 0x5b]);
        expect(shown.alertCentre).toBe(420);
        expect(await pixel(page, 600, 790)).toEqual(paper);
      }
      // The hall covers the lobby's canvas, unless a device panel is drawn on
      // the canvas over it, from the window's top left.
      if (mode === "hall") expect(shown.onTop).toBe("hall");
      if (mode === "hall hall-device") {
        expect(shown.gameAt).toEqual([0, 0]);
        expect(shown.onTop).toBe("game");
      }
      if (mode === "") expect(shown.alertCentre).toBe(640);
      await run.screenshot(`style_mode_${mode.replace(/ /g, "_") || "none"}`);
    });
  });
});
