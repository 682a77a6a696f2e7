// The maker's three communities: id, name, brand colour and our own 24 × 24
// single-path glyph. Their addresses are the page configuration's alone; a
// community without one is not shown.
import type {PageLinks} from "../host/app_info";

export interface Community {
  id: "discord" | "threads" | "instagram";
  name: string;
  colour: string;
  /** One path on a 24 × 24 box, filled even-odd. */
  path: string;
}

export const COMMUNITIES: readonly Community[] = [
  {
    id: "discord",
    name: "Discord",
    colour: "#5865F2",
    path: "M4 5h16a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-7l-5 4v-4H4a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2zM8 9.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 1 0 0-3zM16 9.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 1 0 0-3z",
  },
  {
    id: "threads",
    name: "Threads",
    colour: "#000000",
    path: "M12 2a10 10 0 1 0 0 20 10 10 0 1 0 0-20zM12 5a7 7 0 1 1 0 14 7 7 0 1 1 0-14zM12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6z",
  },
  {
    id: "instagram",
    name: "Instagram",
    colour: "#E4405F",
    path: "M7 2h10a5 5 0 0 1 5 5v10a5 5 0 0 1-5 5H7a5 5 0 0 1-5-5V7a5 5 0 0 1 5-5zM7 4.5A2.5 2.5 0 0 0 4.5 7v10A2.5 2.5 0 0 0 7 19.5h10a2.5 2.5 0 0 0 2.5-2.5V7A2.5 2.5 0 0 0 17 4.5zM12 7.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 1 0 0-9zM12 9.5a2.5 2.5 0 1 1 0 5 2.5 2.5 0 1 1 0-5zM17 5.6a1.2 1.2 0 1 0 0 2.4 1.2 1.2 0 1 0 0-2.4z",
  },
];

/** The communities the configuration gives an address for, with it. */
export function configuredCommunities(links: PageLinks): Array<Community & {href: string}> {
  return COMMUNITIES.flatMap((c) => {
    const href = links[c.id];
    return typeof href === "string" && href.startsWith("https://") ? [{...c, href}] : [];
  });
}

/** The glyph as an inline picture in the brand colour (hidden from screen readers). */
export function communityGlyph(doc: Document, community: Community): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = doc.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "24");
  svg.setAttribute("height", "24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const path = doc.createElementNS(ns, "path");
  path.setAttribute("d", community.path);
  path.setAttribute("fill", community.colour);
  path.setAttribute("fill-rule", "evenodd");
  svg.appendChild(path);
  return svg;
}
