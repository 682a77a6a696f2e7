// What the hall page, its dialogs and its presence share: the hall flag, the
// dialog that shows and the one form state every hall dialog writes.

export type HallDialogKind = "open" | "join" | "close" | "logout" | "community" | "entry";

/** A room of the lobby's list, as the service sent it; any field may be missing or of another type. */
export interface HallRoom {
  id: number;
  name?: string;
  mine?: boolean;
  code?: string;
  public?: boolean;
  owner_name?: string;
  people?: number;
  capacity?: number;
  state?: string;
  closes_at?: string;
  region?: string;
  scene?: unknown;
  foh_for_me?: boolean;
  live?: boolean;
  audience?: number;
}

/** Where an entry came from, for the usage reports and the entry transition. */
export type EntryFrom = "mine" | "list" | "code" | "invite" | "toast" | string;

export interface HallDialogState {
  /** The hall flag: set while the hall page is the screen. */
  on: boolean;
  dialog: HallDialogKind | null;
  /** Kept by the hall page: built once, and the signature of its last drawing. */
  built: boolean;
  sig: string;
  /** The hall root, in which the dialogs live. */
  el: HTMLElement | null;
}

export interface HallForm {
  name: string;
  /** Seats on stage, 2..5 (one is only the owner). */
  capacity: number;
  hours: number;
  public: 0 | 1;
  theme: number;
  region: number;
  code: string;
  joinFrom: EntryFrom;
  error: string;
  busy: boolean;
  cancelled: boolean;
  wait: string;
  closing: number;
  closingAsGM: boolean;
}

export function newHallDialogState(): HallDialogState {
  return {on: false, dialog: null, built: false, sig: "", el: null};
}

export function newHallForm(theme = 0, region = 0): HallForm {
  return {
    name: "",
    capacity: 5,
    hours: 2,
    public: 1,
    theme,
    region,
    code: "",
    joinFrom: "code",
    error: "",
    busy: false,
    cancelled: false,
    wait: "",
    closing: 0,
    closingAsGM: false,
  };
}
