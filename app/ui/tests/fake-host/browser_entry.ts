// The fake host as a browser init script: it runs before the page's own
// scripts and puts the host object and the test's controls on the window.
import {createFakeHost, FakeError, FakeService, NEVER} from "./fake_host";

const options = (window as {__TOVALUNE_FAKE_OPTIONS__?: {links?: Record<string, string> | null}}).__TOVALUNE_FAKE_OPTIONS__ ?? {};
const fake = createFakeHost({links: options.links ?? null, timers: window, service: new FakeService()});
Object.defineProperty(window, "__TOVALUNE_HOST__", {value: fake.host, writable: false, configurable: false});
Object.defineProperty(window, "__TOVALUNE_FAKE__", {value: {fake, FakeError, NEVER}, writable: false, configurable: false});
