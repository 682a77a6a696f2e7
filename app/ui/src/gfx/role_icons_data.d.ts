// The role icons module is written into the build tree by the role icon
// generator (app/ui/tools/gen-role-icons.ts) and mapped to this name by the
// bundler; the type check needs only its shape: PNG data URIs by key (the
// role icons by instrument, the network icons by kind) and the microphone's
// text rows.
declare module "@tovalune/role-icons" {
  const icons: Readonly<Record<string, string>>;
  export default icons;
  export const network: Readonly<Record<string, string>>;
  export const mic: readonly string[];
}
