// The doll art module is written into the build tree by the doll art
// generator (app/ui/tools/gen-doll-art.ts) and mapped to this name by the
// bundler; the type check needs only its shape.
declare module "@tovalune/doll-art" {
  const art: import("./art_types").DollArt;
  export default art;
}
