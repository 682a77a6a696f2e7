// The decor data module is written into the build tree by the furniture
// generator (app/ui/tools/gen-furniture.ts) and mapped to this name by the
// bundler; the type check needs only its shape.
declare module "@tovalune/decor-data" {
  const decor: import("./decor_types").DecorData;
  export default decor;
}
