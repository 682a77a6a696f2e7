// The maker's three communities: each shown only when the build configured
// its https address (the page configuration's links), as our own glyph in the
// community's brand colour.
import type {PageLinks} from "../host/app_info";

export type CommunityId = "discord" | "threads" | "instagram";

export interface Community {
  id: CommunityId;
  name: string;
  colour: string;
  /** One path in a 24 × 24 box, filled even-odd. */
  path: string;
}

export const COMMUNITIES: readonly Community[] = [
  {
    id: "discord",
    name: "Discord",
    colour: "#5865F2",
    // A speech bubble with two eyes.
    path:
      "M4 4h16a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-9l-5 4v-4H4a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z" +
      "M8.5 9.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3z" +
      "M15.5 9.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3z",
  },
  {
    id: "threads",
    name: "Threads",
    colour: "#000000",
    // A spool seen from its end: two rings.
    path:
      "M12 2a10 10 0 1 1 0 20a10 10 0 1 1 0-20z" +
      "M12 4.4a7.6 7.6 0 1 0 0 15.2a7.6 7.6 0 1 0 0-15.2z" +
      "M12 7.5a4.5 4.5 0 1 1 0 9a4.5 4.5 0 1 1 0-9z" +
      "M12 9.8a2.2 2.2 0 1 0 0 4.4a2.2 2.2 0 1 0 0-4.4z",
  },
  {
    id: "instagram",
    name: "Instagram",
    colour: "#E4405F",
    // A camera: a rounded frame, its lens and the finder's dot.
    path:
      "M8 2h8a6 6 0 0 1 6 6v8a6 6 0 0 1-6 6H8a6 6 0 0 1-6-6V8a6 6 0 0 1 6-6z" +
      "M8 4.2A3.8 3.8 0 0 0 4.2 8v8A3.8 3.8 0 0 0 8 19.8h8a3.8 3.8 0 0 0 3.8-3.8V8A3.8 3.8 0 0 0 16 4.2z" +
      "M12 7a5 5 0 1 1 0 10a5 5 0 1 1 0-10z" +
      "M12 9.2a2.8 2.8 0 1 0 0 5.6a2.8 2.8 0 1 0 0-5.6z" +
      "M17.3 5.4a1.3 1.3 0 1 1 0 2.6a1.3 1.3 0 1 1 0-2.6z",
  },
];

/** The communities with an address, in the constant order; only https addresses (pageLinks checked them). */
export function configuredCommunities(links: PageLinks): Array<Community & {href: string}> {
  const out: Array<Community & {href: string}> = [];
  for (const c of COMMUNITIES) {
    const href = links[c.id];
    if (typeof href === "string" && href.startsWith("https://")) out.push({...c, href});
  }
  return out;
}

const SVG = "http://www.w3.org/2000/svg";

/** The community's glyph as an inline 24 × 24 picture. */
export function communityGlyph(doc: Document, community: Community): SVGSVGElement {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "24");
  svg.setAttribute("height", "24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const path = doc.createElementNS(SVG, "path");
  path.setAttribute("d", community.path);
  path.setAttribute("fill", community.colour);
  path.setAttribute("fill-rule", "evenodd");
  svg.appendChild(path);
  return svg;
}
