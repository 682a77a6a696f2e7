// Whether the platform asks for reduced motion. The world frame asks every
// frame, so the query object is kept and made again only when the page's
// matchMedia itself changes (a test or a host may replace it).
const QUERY = "(prefers-reduced-motion: reduce)";

let madeBy: unknown = null;
let query: MediaQueryList | null = null;

export function reducedMotion(): boolean {
  const match = typeof globalThis.matchMedia === "function" ? globalThis.matchMedia : null;
  if (!match) return false;
  if (match !== madeBy) {
    madeBy = match;
    try {
      query = match.call(globalThis, QUERY);
    } catch {
      query = null;
    }
  }
  return query?.matches === true;
}
