// The product's start with the fake host, and window.__record for the
// recording's browser test: the room entered with three others, the band
// tools' record tab chosen (the sidebar builds the bar there every frame),
// and the roster the mixer will hand the panel.
import {AREAS} from "../../../src/areas";
import {createRecording, type RecordingArea} from "../../../src/band/record_area";
import type {RosterRow} from "../../../src/band/record_model";
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";
import type {Json} from "../../fake-host/snapshot";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const others: RosterRow[] = [
  {id: 2, name: "小鼓手阿二", look: null, mutedInMix: false, sendMuted: false, kind: "member"},
  {id: 3, name: "<b>貝斯</b>", look: null, mutedInMix: true, sendMuted: true, kind: "member"},
  {id: 4, name: "keys", look: null, mutedInMix: false, sendMuted: false, kind: "member"},
  {id: 9, name: "節拍器", look: null, mutedInMix: false, sendMuted: false, kind: "metronome"},
];
(AREAS as {recording: typeof AREAS.recording}).recording = (deps) => createRecording(deps, {roster: () => others});

const deps = start(window)!;
const area = (): RecordingArea => deps.area("recording") as RecordingArea;
const frame = (): void => {
  deps.area("bandTools").selectTool("record");
  window.requestAnimationFrame(frame);
};

const record = {
  enter(): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    window.setTimeout(() => {
      enteredRoom(fake, others.filter((o) => o.kind === "member").map((o) => ({id: o.id, name: o.name})));
      window.requestAnimationFrame(frame);
    }, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  /** A recording in the engine's phase, as its state says. */
  phase(recording: Json): void {
    fake.setState({recording});
  },
  folder(path: string | null): void {
    fake.settingsFile = path === null ? null : {record_folder: path};
  },
  open: (): void => area().openRecordPanel(),
  close: (): void => area().closeRecordPanel(),
  isOpen: (): boolean => area().recordPanelOpen(),
  start: (): Promise<void> => area().model.startRecording(),
  refuse(text: string | null): void {
    fake.recorder.refuse = text;
  },
};
Object.defineProperty(window, "__record", {value: record, writable: false, configurable: false});
