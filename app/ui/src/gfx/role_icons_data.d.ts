// The role icons module is written into the build tree by the role icon
// generator (app/ui/tools/gen-role-icons.ts) and mapped to this name by the
// bundler; the type check needs only its shape: PNG data URIs by key.
declare module "@tovalune/role-icons" {
  const icons: Readonly<Record<string, string>>;
  export default icons;
}
