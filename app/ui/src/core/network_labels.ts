// The network kinds a member's engine reports, as every screen names them:
// the entry dialog's warning, the mixer strips and the room's roster read
// this one table, so a kind is never called two things.

export type NetworkKind = "wired" | "wifi" | "hotspot" | "mobile";

export const NETWORK_LABELS: Readonly<Record<NetworkKind, string>> = {
  wired: "有線",
  wifi: "Wi-Fi",
  hotspot: "熱點",
  mobile: "行動網路",
};

/** The kinds whose link shares the air (and so comes and goes). */
export const WIRELESS_KINDS: readonly NetworkKind[] = ["wifi", "hotspot", "mobile"];

/** The label of a reported kind; null for an unknown or missing one. */
export function networkLabel(kind: unknown): string | null {
  return typeof kind === "string" && Object.prototype.hasOwnProperty.call(NETWORK_LABELS, kind) ? NETWORK_LABELS[kind as NetworkKind] : null;
}

export function wirelessKind(kind: unknown): boolean {
  return typeof kind === "string" && (WIRELESS_KINDS as readonly string[]).includes(kind);
}

/** Where to turn AirDrop off, after a line that says it may be borrowing the Wi-Fi. */
export const AIRDROP_HINT = "可能是 AirDrop 在借用 Wi-Fi:到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」";
