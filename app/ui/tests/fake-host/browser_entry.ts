// The fake host as a browser init script: it runs before the page's own
// scripts and puts the host object and the test's controls on the window.
// With `member`, the page is that member of the service the test runner holds
// (through its binding __tvFakeService); else it has a service of its own.
import {createFakeHost, FakeError, FakeService, NEVER} from "./fake_host";
import {RemoteService, type ServiceBinding} from "./remote_service";

interface Options {
  links?: Record<string, string> | null;
  member?: number;
}

const scope = window as {__TOVALUNE_FAKE_OPTIONS__?: Options; __tvFakeService?: ServiceBinding};
const options = scope.__TOVALUNE_FAKE_OPTIONS__ ?? {};
const service = options.member ? new RemoteService(options.member, (message) => scope.__tvFakeService!(message)) : new FakeService();
const fake = createFakeHost({links: options.links ?? null, timers: window, service});
Object.defineProperty(window, "__TOVALUNE_HOST__", {value: fake.host, writable: false, configurable: false});
Object.defineProperty(window, "__TOVALUNE_FAKE__", {value: {fake, FakeError, NEVER}, writable: false, configurable: false});
