import type {Bridge} from "../bridge/bridge";
import type {AppInfoCache} from "../host/app_info";

// The application's version as the screens show it ("Tova Lune v3.17.0") in
// every element of class "app-version". Asked once at start; a screen made
// later writes the kept label into its own elements.

export const VERSION_CLASS = "app-version";

export class VersionLabel {
  private label = "";

  constructor(
    private readonly bridge: Bridge,
    private readonly info: AppInfoCache,
  ) {}

  get text(): string {
    return this.label;
  }

  /** Asks the shell (native only) and writes the label into `root`; a failed ask leaves it empty. */
  async load(root: ParentNode): Promise<void> {
    if (!this.bridge.native) return;
    const info = await this.info.info();
    const version = info?.version;
    this.label = typeof version === "string" && version !== "" ? `Tova Lune v${version}` : "";
    this.fill(root);
  }

  /** Writes the kept label into every version element under `root`. */
  fill(root: ParentNode): void {
    for (const el of Array.from(root.querySelectorAll(`.${VERSION_CLASS}`))) {
      if (el.textContent !== this.label) el.textContent = this.label;
    }
  }
}
