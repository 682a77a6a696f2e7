// A page's side of the service that the test runner holds (the browser suite's
// shared service): requests no route of the page's own takes cross to the
// runner through a Playwright binding; what the runner publishes comes back
// through the binding's other half (received). Two pages, each a member with
// its own fake engine, so share one service as two programs share the real one.
import {FakeError, FakeService, NEVER, NoRoute, type ServiceCaller, type ServiceMember, type ServiceRequest} from "./fake_host";
import type {Json} from "./snapshot";

/** The runner's binding: "hello" answers {events, seq}; "call" the service's answer. */
export type ServiceBinding = (message: {op: "hello"} | ({op: "call"} & ServiceRequest)) => Promise<unknown>;

export type RunnerAnswer =
  | {ok: unknown}
  | {error: {code: string; message: string; status?: number; retry_after?: number}}
  | {missing: true}
  | {never: true};

export class RemoteService extends FakeService {
  private seq = -1;

  constructor(
    private readonly id: number,
    private readonly binding: ServiceBinding,
  ) {
    // The rooms are the runner's service's.
    super({rooms: false});
  }

  override join(member: ServiceMember): number {
    this.members.push({id: this.id, member});
    void this.binding({op: "hello"}).then((reply) => {
      const {events, seq} = reply as {events: Record<string, Json>; seq: number};
      this.received(events, seq);
    });
    return this.id;
  }

  /** The runner's events as of its `seq`th publication; an older one is dropped. */
  received(events: Record<string, Json>, seq: number): void {
    if (seq <= this.seq) return;
    this.seq = seq;
    for (const key of Object.keys(this.events)) delete this.events[key];
    Object.assign(this.events, events);
    for (const {member} of this.members) member.setState({events: {...this.events}});
  }

  override request(caller: ServiceCaller, request: ServiceRequest): unknown {
    try {
      return super.request(caller, request);
    } catch (e) {
      if (!(e instanceof NoRoute)) throw e;
    }
    return this.binding({op: "call", ...request}).then((reply) => {
      const answer = reply as RunnerAnswer;
      if ("missing" in answer) throw new NoRoute(`${request.method} ${request.path}`);
      if ("never" in answer) return NEVER;
      if ("error" in answer) {
        const {code, message, ...extra} = answer.error;
        throw new FakeError(code, message, extra);
      }
      return answer.ok;
    });
  }
}
