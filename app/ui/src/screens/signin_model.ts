// Whether the musician must sign in before the hall, from the engine's login
// status (the bridge's "/api/login").

export interface LoginStatus {
  mode?: unknown;
  signed_in?: unknown;
  waiting_storage?: unknown;
  account?: unknown;
  error?: unknown;
}

export function needsSignIn(status: LoginStatus | null): boolean {
  return status !== null && status.mode === "production" && status.signed_in !== true;
}

export const SIGNIN_TEXT = {
  logo: "Tova Lune",
  lead: "登入之後才能開房、加入團員的房間",
  google: "用 Google 登入",
  waiting: "正在讀取登入資料…",
  hint: "會打開瀏覽器;登入完回到這裡就好",
  lockdown: "Safari 開了鎖定模式時請改用其他瀏覽器",
  helpTitle: "瀏覽器顯示「無法打開網頁」或「僅限 HTTPS」?",
  helpBody: "複製登入網址,貼到 Chrome 等其他瀏覽器打開就好",
  copy: "複製登入網址",
  copied: "已複製",
} as const;

export interface SignInView {
  shown: boolean;
  waiting: boolean;
  error: string;
  /** The Safari line only where Safari is the browser. */
  lockdown: boolean;
}

/** What the sign-in screen shows for a status on `platform`. */
export function signInView(status: LoginStatus | null, platform: string | null): SignInView {
  const error = typeof status?.error === "string" ? status.error : "";
  return {
    shown: needsSignIn(status),
    waiting: status?.waiting_storage === true,
    error,
    lockdown: platform === "macos",
  };
}
