// The browser harness: the page's embedded files served on 127.0.0.1, one
// Debian chromium per run, a fresh context per test (viewport, scale, reduced
// motion, Los Angeles time, Playwright's clock). Any page error fails the test;
// screenshots go to <build>/app/page-artifacts/.
import {mkdirSync, readFileSync} from "node:fs";
import {createServer, type Server} from "node:http";
import type {AddressInfo} from "node:net";
import {join} from "node:path";
import {buildSync} from "esbuild";
import {chromium, type Browser, type BrowserContext, type Page} from "playwright-core";
import {afterAll, beforeAll, inject} from "vitest";
import type {SharedService} from "./shared_service";
export const BUILD = process.env.PAGE_BUILD_DIR ?? join(__dirname, "../../../../build/app/ui");
export const ARTIFACTS = join(BUILD, "../page-artifacts");

const TYPES: Record<string, string> = {
  html: "text/html; charset=utf-8",
  js: "text/javascript; charset=utf-8",
  json: "application/json",
  woff2: "font/woff2",
  png: "image/png",
};

/** The built font and the builder's dots of its sample texts. */
export const FONT_FILE = join(BUILD, "fonts/Cubic_11.woff2");
export const FONT_DOTS = join(BUILD, "fonts/Cubic_11.dots.json");

/** The files as the program embeds them, by their key's path under /app/. */
export function embeddedFiles(): Map<string, Buffer> {
  const files = new Map<string, Buffer>();
  for (const name of ["index.html", "app.min.js"]) files.set(`/app/${name}`, readFileSync(join(BUILD, name)));
  files.set("/app/fonts/Cubic_11.woff2", readFileSync(FONT_FILE));
  const packs = "assets/characters";
  files.set(`/app/${packs}/manifest.schema.json`, readFileSync(join(__dirname, "../..", packs, "manifest.schema.json")));
  for (const id of ["shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"]) {
    files.set(`/app/${packs}/${id}/manifest.json`, readFileSync(join(__dirname, "../..", packs, id, "manifest.json")));
    files.set(`/app/${packs}/${id}/sprites.png`, readFileSync(join(BUILD, packs, id, "sprites.png")));
  }
  return files;
}

/** The names the build's bundles map to the data it draws. */
export function bundleAliases(): Record<string, string> {
  return {
    "@tovalune/decor-data": join(BUILD, "decor_data.js"),
    "@tovalune/doll-art": join(BUILD, "doll_art.js"),
    "@tovalune/role-icons": join(BUILD, "role_icons.js"),
    "@tovalune/instrument-art": join(BUILD, "instrument_art.js"),
  };
}

/** The asset gallery (a test build's page, never embedded) beside the built page and its font. */
export function galleryFiles(): Map<string, Buffer> {
  const files = embeddedFiles();
  for (const name of ["gallery.html", "gallery.min.js"]) files.set(`/app/${name}`, readFileSync(join(BUILD, name)));
  return files;
}

let fakeScript: string | null = null;
export function fakeHostScript(): string {
  if (fakeScript === null) {
    const out = buildSync({
      entryPoints: [join(__dirname, "../fake-host/browser_entry.ts")],
      bundle: true,
      write: false,
      format: "iife",
      target: "es2022",
      logLevel: "silent",
    });
    fakeScript = out.outputFiles[0]!.text;
  }
  return fakeScript;
}

export interface Served {
  origin: string;
  close(): Promise<void>;
}

export async function serve(files: Map<string, Buffer>): Promise<Served> {
  const server: Server = createServer((request, response) => {
    const path = (request.url ?? "/").split("?")[0]!;
    const body = files.get(path);
    // A browser asks for an icon by itself; the program's scheme has none.
    if (path === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    if (body === undefined) {
      response.writeHead(404).end();
      return;
    }
    const type = TYPES[path.slice(path.lastIndexOf(".") + 1)] ?? "application/octet-stream";
    response.writeHead(200, {"content-type": type, "cache-control": "no-store"}).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const {port} = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/** The run's one chromium (started by the global set-up). */
export async function connect(): Promise<Browser> {
  return chromium.connect(inject("chromiumEndpoint"));
}

export interface PageRun {
  context: BrowserContext;
  page: Page;
  /** The page's member number in the shared service, when it joined one. */
  member: number | null;
  errors: string[];
  screenshot(name: string): Promise<string>;
}

export interface PageOptions {
  fakeHost?: boolean | {links?: Record<string, string> | null};
  width?: number;
  height?: number;
  scale?: number;
  /** What the page is told the system asks for (reduced motion unless given). */
  reducedMotion?: "reduce" | "no-preference";
  /** The runner's service this page joins as its next member (implies the fake host). */
  service?: SharedService;
  /** The page keeps the browser's own clock (a benchmark's real times) instead of the tests' installed one. */
  realClock?: boolean;
}

export async function openPage(browser: Browser, served: Served, options: PageOptions = {}): Promise<PageRun> {
  const context = await browser.newContext({
    viewport: {width: options.width ?? 1280, height: options.height ?? 800},
    deviceScaleFactor: options.scale ?? 1,
    reducedMotion: options.reducedMotion ?? "reduce",
    timezoneId: "America/Los_Angeles",
    locale: "zh-TW",
  });
  if (!options.realClock) await context.clock.install({time: new Date("2026-03-04T12:00:00Z")});
  const joined = options.service ? await options.service.join(context) : null;
  if (options.fakeHost || joined) {
    const fakeOptions = {...(typeof options.fakeHost === "object" ? options.fakeHost : {}), member: joined?.member};
    await context.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = ${JSON.stringify(fakeOptions)};\n${fakeHostScript()}`});
  }
  const page = await context.newPage();
  joined?.attach(page);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(`console error: ${m.text()}`);
  });
  page.on("requestfailed", (r) => errors.push(`request failed: ${r.url()}`));
  return {
    context,
    page,
    member: joined?.member ?? null,
    errors,
    async screenshot(name) {
      mkdirSync(ARTIFACTS, {recursive: true});
      const path = join(ARTIFACTS, `${name}.png`);
      await page.screenshot({path});
      return path;
    },
  };
}

/** The colour at (x, y) of the page as drawn, in CSS pixels. */
export async function pixel(page: Page, x: number, y: number): Promise<[number, number, number]> {
  const png = await page.screenshot({clip: {x, y, width: 1, height: 1}, scale: "css"});
  const {inflateSync} = await import("node:zlib");
  // One pixel: IHDR then IDAT; the row is a filter byte then RGB(A).
  let offset = 8;
  const data: Buffer[] = [];
  let colourType = 6;
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("ascii", offset + 4, offset + 8);
    const chunk = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") colourType = chunk[9]!;
    if (type === "IDAT") data.push(chunk);
    offset += length + 12;
  }
  const row = inflateSync(Buffer.concat(data));
  void colourType;
  return [row[1]!, row[2]!, row[3]!];
}

/**
 * One chromium and `files` served, for the tests of one file: started before
 * them, closed after. `open` is openPage on them.
 */
export function browserHarness(files: () => Map<string, Buffer>): {open(options?: PageOptions): Promise<PageRun>; readonly origin: string} {
  let browser: Browser | undefined;
  let served: Served | undefined;
  beforeAll(async () => {
    browser = await connect();
    served = await serve(files());
  });
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });
  return {
    open: (options) => openPage(browser!, served!, options),
    get origin() {
      return served!.origin;
    },
  };
}

/** The product's files with a test's own entry (the product's start plus its hooks) bundled as app.min.js. */
export function entryFiles(entry: string): () => Map<string, Buffer> {
  return () => {
    const files = embeddedFiles();
    const out = buildSync({entryPoints: [entry], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias: bundleAliases()});
    files.set("/app/app.min.js", Buffer.from(out.outputFiles[0]!.contents));
    return files;
  };
}

/** The harness on the asset gallery. */
export function galleryHarness(): ReturnType<typeof browserHarness> {
  return browserHarness(galleryFiles);
}
