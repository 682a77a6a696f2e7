// @vitest-environment jsdom
import {describe, expect, it} from "vitest";
import {createBridge, createPrototypeBridge, type NativeBridge} from "../../src/bridge/bridge";
import {hideBanner, setDisabledTitle, showBanner, wheelToHorizontal} from "../../src/core/banner";
import {VersionLabel} from "../../src/core/version";
import {createAppInfoCache} from "../../src/host/app_info";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock} from "../support/fake_clock";

describe("the banner", () => {
  it("is one element, made on first use, holding its text as text", () => {
    hideBanner(document);
    expect(document.getElementById("banner")).toBeNull();
    showBanner(document, "<b>切換錄音介面中…</b>");
    showBanner(document, "切換錄音介面中…");
    const banners = document.querySelectorAll("#banner");
    expect(banners).toHaveLength(1);
    const el = banners[0] as HTMLElement;
    expect([el.textContent, el.children.length, el.style.display, el.style.zIndex, el.style.position]).toEqual(["切換錄音介面中…", 0, "block", "20", "fixed"]);
    hideBanner(document);
    expect(el.style.display).toBe("none");
  });
});

describe("control helpers", () => {
  it("disables a control with its reason as the tooltip, writing only what differs", () => {
    const button = document.createElement("button");
    const writes: string[] = [];
    new MutationObserver((records) => records.forEach((r) => writes.push(r.attributeName!))).observe(button, {attributes: true});
    setDisabledTitle(button, "房主才能改");
    setDisabledTitle(button, "房主才能改");
    expect([button.disabled, button.title]).toEqual([true, "房主才能改"]);
    setDisabledTitle(button, "");
    expect([button.disabled, button.title]).toEqual([false, ""]);
    return Promise.resolve().then(() => expect(writes.sort()).toEqual(["disabled", "disabled", "title", "title"]));
  });

  it("turns a mostly vertical wheel into sideways scrolling only where the element scrolls sideways", () => {
    const list = document.createElement("div");
    Object.defineProperty(list, "scrollWidth", {value: 600});
    Object.defineProperty(list, "clientWidth", {value: 200});
    expect(wheelToHorizontal(list, 0, 40)).toBe(true);
    expect(list.scrollLeft).toBe(40);
    expect(wheelToHorizontal(list, 50, 40)).toBe(false);
    const fits = document.createElement("div");
    Object.defineProperty(fits, "scrollWidth", {value: 200});
    Object.defineProperty(fits, "clientWidth", {value: 200});
    expect(wheelToHorizontal(fits, 0, 40)).toBe(false);
  });
});

describe("the version label", () => {
  it("writes the shell's version into every version element, now and for later screens", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
    document.body.innerHTML = `<span class="app-version"></span><div><i class="app-version">old</i></div>`;
    const label = new VersionLabel(bridge, createAppInfoCache(() => bridge.appInfo()));
    await label.load(document);
    expect([...document.querySelectorAll(".app-version")].map((e) => e.textContent)).toEqual(["Tova Lune v3.17.0", "Tova Lune v3.17.0"]);
    const later = document.createElement("p");
    later.innerHTML = `<span class="app-version"></span>`;
    label.fill(later);
    expect(later.textContent).toBe("Tova Lune v3.17.0");
  });

  it("stays empty when app_info fails or without the shell", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    fake.shell.on("app_info", () => {
      throw "外殼不回答";
    });
    const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
    document.body.innerHTML = `<span class="app-version"></span>`;
    const label = new VersionLabel(bridge, createAppInfoCache(() => bridge.appInfo()));
    await label.load(document);
    expect([label.text, document.body.textContent]).toEqual(["", ""]);
    const offline = new VersionLabel(createPrototypeBridge(), createAppInfoCache(() => Promise.reject(new Error("no shell"))));
    await offline.load(document);
    expect(offline.text).toBe("");
  });
});
