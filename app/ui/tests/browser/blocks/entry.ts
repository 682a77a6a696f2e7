// The product's start with the fake host, and window.__blocks for the block
// list's and the DAW offer's browser test: who is blocked (and the names the
// service gives them), the block list opened over the hall, the engine's offer.
import {start} from "../../../src/start";
import {currentDevice, openPanel, openPanelKind} from "../../../src/panels/panels";
import type {FakeHost} from "../../fake-host/fake_host";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");
fake.setAppInfo({daw_plugin: true});

const deps = start(window)!;

const blocks = {
  block(people: Array<[string, string | null]>): void {
    const own = fake.service.accountOf(fake.member);
    for (const [id, name] of people) {
      fake.service.blocks.set(own, id, true);
      if (name !== null) fake.service.blocks.names.set(id, name);
    }
    fake.setState({blocked: people.map(([id]) => id)});
  },
  open: (): boolean => openPanel("blocked"),
  /** The open panel's kind, its controls' ids and the engine's blocked list. */
  look(): string {
    const device = currentDevice();
    return JSON.stringify({kind: openPanelKind(), controls: device?.controls.map((c) => c.id) ?? [], blocked: deps.store.state?.blocked ?? null});
  },
  /** Presses a control of the open panel (as a click on it would). */
  press(id: string): void {
    const c = currentDevice()?.controls.find((k) => k.id === id);
    if (c === undefined) throw new Error(`no control ${id}`);
    currentDevice()!.pointerDown(c.x + c.w / 2, c.y + c.h / 2);
  },
  offer: (on: boolean, switching: string | null = null): void => fake.setState({daw_offer: on, switching}),
  sent: (cmd: string): string => JSON.stringify(fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args)),
};
Object.assign(window, {__blocks: blocks});
