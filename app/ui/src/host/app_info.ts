import type {AppInfo, AppLinks} from "./contract";

// The shell's app_info, asked once per page load: the version label and the
// outside links read the same answer.
export interface PageLinks {
  site?: string;
  listen_page?: string;
  discord?: string;
  threads?: string;
  instagram?: string;
  /** The "mailto:" address, ready to open. */
  support_mail?: string;
}

const WEB_LINKS = ["site", "listen_page", "discord", "threads", "instagram"] as const;
const MAIL = /^[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;

function webLink(value: unknown): string | null {
  if (typeof value !== "string") return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  const plain = url.protocol === "https:" && url.hostname !== "" && url.username === "" && url.password === "" && url.port === "";
  return plain && url.search === "" && url.hash === "" ? value : null;
}

/** The links the build configured, each checked again; a bad or absent one is left out. */
export function pageLinks(links: AppLinks | undefined): PageLinks {
  const out: PageLinks = {};
  if (typeof links !== "object" || links === null) return out;
  for (const key of WEB_LINKS) {
    const value = webLink(links[key]);
    if (value !== null) out[key] = value;
  }
  const mail = links.support_mail;
  if (typeof mail === "string" && MAIL.test(mail)) out.support_mail = `mailto:${mail}`;
  return out;
}

export interface AppInfoCache {
  /** The first answer that came; null while none could be had. */
  info(): Promise<AppInfo | null>;
  links(): Promise<PageLinks>;
}

export function createAppInfoCache(ask: () => Promise<AppInfo>): AppInfoCache {
  let answer: Promise<AppInfo | null> | null = null;
  const info = (): Promise<AppInfo | null> => {
    if (answer === null) {
      answer = ask().then(
        (value) => value,
        () => {
          // A failed ask is asked again next time.
          answer = null;
          return null;
        },
      );
    }
    return answer;
  };
  return {
    info,
    links: async () => pageLinks((await info())?.links),
  };
}
