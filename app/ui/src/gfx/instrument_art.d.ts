// The instrument art module is written into the build tree by the instrument
// generator (app/ui/tools/gen-instruments.ts) and mapped to this name by the
// bundler: picture key → PNG data URI.
declare module "@tovalune/instrument-art" {
  const art: Record<string, string>;
  export default art;
}
