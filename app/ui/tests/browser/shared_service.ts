// The service one browser test shares among its pages: a FakeService held
// here, in the runner, its handlers running in node. Each page that joins is a
// member with its own fake engine (its own context, as two programs are two
// processes); its api.call requests reach the handlers through a binding, and
// what the service publishes lands in every member's "events".
import type {BrowserContext, Page} from "playwright-core";
import {FakeError, FakeService, NEVER, NoRoute, type ServiceMember, type ServiceRequest} from "../fake-host/fake_host";
import type {RunnerAnswer} from "../fake-host/remote_service";
import type {Snapshot} from "../fake-host/snapshot";

/** A page's engine as the runner's service sees it: publications go into the page once it said hello. */
class PageMember implements ServiceMember {
  page: Page | null = null;
  ready = false;
  constructor(private readonly shared: SharedService) {}

  setState(patch: Snapshot): void {
    if (!this.ready || !this.page || !("events" in patch)) return;
    const message: {events: unknown; seq: number} = {events: patch.events, seq: this.shared.seq};
    this.page
      .evaluate((m) => {
        const scope = window as unknown as {__TOVALUNE_FAKE__: {fake: {service: {received(e: unknown, s: number): void}}}};
        scope.__TOVALUNE_FAKE__.fake.service.received(m.events, m.seq);
      }, message)
      .catch(() => {});
  }
}

export class SharedService {
  readonly service = new FakeService();
  /** Requests no handler took, as "METHOD path". */
  readonly failures: string[] = [];
  /** How many publications so far: a page drops one older than what it has. */
  seq = 0;

  constructor() {
    const publish = this.service.publish.bind(this.service);
    this.service.publish = (kind, value) => {
      this.seq++;
      publish(kind, value);
    };
  }

  /** Makes the context's page the next member (before the page loads): its member number. */
  async join(context: BrowserContext): Promise<{member: number; attach(page: Page): void}> {
    const proxy = new PageMember(this);
    const member = this.service.join(proxy);
    await context.exposeBinding("__tvFakeService", async (_source, message: {op: "hello"} | ({op: "call"} & ServiceRequest)) => {
      if (message.op === "hello") {
        proxy.ready = true;
        return {events: this.service.events, seq: this.seq};
      }
      const {op: _, ...request} = message;
      return this.answer(member, request);
    });
    return {member, attach: (page) => void (proxy.page = page)};
  }

  private async answer(member: number, request: ServiceRequest): Promise<RunnerAnswer> {
    try {
      const value = await this.service.request({member}, request);
      if (value === NEVER) return {never: true};
      return {ok: value === undefined ? null : value};
    } catch (e) {
      if (e instanceof NoRoute) {
        this.failures.push(`${request.method} ${request.path}`);
        return {missing: true};
      }
      if (e instanceof FakeError) return {error: {code: e.code, message: e.message, ...e.extra}};
      return {error: {code: "failed", message: String(e)}};
    }
  }
}
