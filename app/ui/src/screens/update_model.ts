// The update flow and what its two screens say: the forced screen when the
// service finds this version too old, and the "檢查更新" dialog.

export type UpdateStep = "idle" | "checking" | "upToDate" | "downloading" | "ready" | "installing" | "failed";
export type UpdateAction = "site" | "download" | "install";
export type UpdateFrom = "manual" | "forced";

export interface UpdateButton {
  label: string;
  action: UpdateAction;
}

export interface UpdateText {
  lines: string[];
  button: UpdateButton | null;
}

export interface UpdateStatus {
  step: UpdateStep;
  version: string;
  error: string;
}

/** What the shell told about itself; null while unknown. */
export interface UpdateInfo {
  version: string;
  updater: boolean;
}

export const NOTHING_NEWER = "官網上還沒有比這一版新的版本";
export const FORCED_LEAD = "要更新到新版才能繼續用。";
const SITE_BUTTON: UpdateButton = {label: "到官網下載", action: "site"};
const INSTALL_BUTTON: UpdateButton = {label: "重開 Tova Lune 並更新", action: "install"};

export const siteLine = (site: string): string => `請到 ${site} 下載新版。`;

function common(flow: UpdateStatus, info: UpdateInfo, site: string | null, prefix: string[]): UpdateText | null {
  // Without a site there is nowhere to send the user: no line, no button.
  const toSite = (lines: string[]): UpdateText =>
    site === null ? {lines, button: null} : {lines: [...lines, siteLine(site)], button: SITE_BUTTON};
  if (!info.updater) return toSite(prefix);
  switch (flow.step) {
    case "failed":
      return toSite([...prefix, `更新失敗:${flow.error}。`]);
    case "ready":
      return {lines: [...prefix, `新版 ${flow.version} 下載好了。`], button: INSTALL_BUTTON};
    case "installing":
      return {lines: [...prefix, "正在更新…"], button: null};
    default:
      return null;
  }
}

export function forcedText(flow: UpdateStatus, info: UpdateInfo | null, site: string | null): UpdateText {
  if (info === null) return {lines: [FORCED_LEAD], button: null};
  const shared = common(flow, info, site, info.updater ? [] : [FORCED_LEAD]);
  if (shared !== null) return shared;
  if (flow.step === "checking" || flow.step === "downloading") return {lines: ["正在下載新版…"], button: null};
  return {lines: [FORCED_LEAD], button: {label: "立即更新", action: "download"}};
}

export function dialogText(flow: UpdateStatus, info: UpdateInfo | null, site: string | null, inRoom: boolean): UpdateText {
  if (info === null) return {lines: ["正在檢查更新…"], button: null};
  const current = info.version === "" ? "目前版本。" : `目前版本 v${info.version}。`;
  const shared = common(flow, info, site, [current]);
  if (shared !== null) {
    if (info.updater && flow.step === "ready" && inRoom) shared.lines.push("更新時會離開練團室。");
    return shared;
  }
  if (flow.step === "upToDate") return {lines: [`已經是最新版(v${info.version})。`], button: null};
  if (flow.step === "downloading") return {lines: [`正在下載新版 ${flow.version}…`], button: null};
  return {lines: ["正在檢查更新…"], button: null};
}

export interface UpdateShell {
  check(): Promise<unknown>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  report(name: string, params: Record<string, unknown>): void;
}

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** The one update flow of the page: a second request joins the running one. */
export class UpdateFlow implements UpdateStatus {
  step: UpdateStep = "idle";
  version = "";
  error = "";
  progress: {done: number; total: number | null} | null = null;
  private running: Promise<void> | null = null;

  // The shell's download counts its limit from the last progress event (the
  // bridge's), so a slow download that still moves never fails.
  constructor(
    private readonly shell: UpdateShell,
    private readonly changed: () => void,
  ) {}

  private set(step: UpdateStep, fields: Partial<UpdateStatus> = {}): void {
    this.step = step;
    if (fields.version !== undefined) this.version = fields.version;
    if (fields.error !== undefined) this.error = fields.error;
    if (step !== "downloading") this.progress = null;
    this.changed();
  }

  /** Back to idle unless something runs or waits to be installed. */
  resetIfSettled(): void {
    if (this.step === "ready" || this.step === "checking" || this.step === "downloading" || this.step === "installing") return;
    this.set("idle", {error: ""});
  }

  whenSettled(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  /** A progress event of the running download: moves the bar. */
  onProgress(done: number, total: number | null): void {
    if (this.step !== "downloading") return;
    this.progress = {done, total};
    this.changed();
  }

  run(from: UpdateFrom): Promise<void> {
    if (this.running !== null) return this.running;
    if (this.step === "ready") return Promise.resolve();
    const flow = (async () => {
      try {
        if (from === "manual") {
          this.set("checking", {error: ""});
          const version = await this.shell.check();
          if (typeof version !== "string" || version === "") {
            this.set("upToDate");
            return;
          }
          this.shell.report("in_app_update", {ok: true, from});
          this.set("downloading", {version});
        } else {
          this.shell.report("in_app_update", {ok: true, from});
          this.set("downloading", {version: ""});
        }
        const got = await this.shell.download();
        if (typeof got !== "string" || got === "") throw new Error(NOTHING_NEWER);
        this.set("ready", {version: got});
      } catch (e) {
        this.set("failed", {error: messageOf(e)});
        this.shell.report("in_app_update", {ok: false, from});
      }
    })();
    this.running = flow.finally(() => {
      this.running = null;
    });
    return this.running;
  }

  async install(from: UpdateFrom): Promise<void> {
    this.set("installing");
    try {
      // Success never answers: the shell restarts into the new version.
      await this.shell.install();
    } catch (e) {
      this.set("failed", {error: messageOf(e)});
      this.shell.report("in_app_update", {ok: false, from});
    }
  }
}
