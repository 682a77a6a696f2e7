// A character pack's manifest and the check the page makes of it: the shared
// schema file walked for the keywords the format uses (a small walker, so the
// page carries no schema library), then the rules that span fields.

export type PackDirection = "down" | "left" | "up" | "right";

export interface PackAction {
  label: string;
  /** Column numbers played in order; a column may repeat to hold a pose. */
  frames: number[];
  frameMs: number;
}

export type PackRole = "idle" | "walk" | "play";

export interface CharacterManifest {
  version: 1;
  id: string;
  name: string;
  image: string;
  cell: [number, number];
  columns: number;
  directions: PackDirection[];
  anchors: Array<[number, number]>;
  bodyHeights: number[];
  gameBodyHeight: number;
  roles: Record<PackRole, string>;
  avatar: {direction: PackDirection; frame: number; crop: [number, number, number, number]};
  actions: Record<string, PackAction>;
}

type Schema = Record<string, unknown>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasType(value: unknown, type: string): boolean {
  switch (type) {
    case "integer":
      return typeof value === "number" && Number.isInteger(value);
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "array":
      return Array.isArray(value);
    case "object":
      return isObject(value);
    case "null":
      return value === null;
    case "string":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    default:
      return false;
  }
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Characters as people count them, not UTF-16 units. */
function length(text: string): number {
  return [...text].length;
}

function num(schema: Schema, key: string): number | null {
  const v = schema[key];
  return typeof v === "number" ? v : null;
}

function walk(value: unknown, schema: unknown, path: string, problems: string[]): void {
  if (!isObject(schema)) return;
  const say = (text: string) => problems.push(`${path}:${text}`);
  const type = schema.type;
  if (typeof type === "string" && !hasType(value, type)) {
    say(`要是 ${type}`);
    return;
  }
  if ("const" in schema && !sameJson(value, schema.const)) say(`要是 ${JSON.stringify(schema.const)}`);
  if (Array.isArray(schema.enum) && !schema.enum.some((v) => sameJson(v, value))) {
    say(`要是 ${schema.enum.map((v) => (typeof v === "string" ? v : JSON.stringify(v))).join("、")} 其中一個`);
  }
  if (typeof value === "string") {
    const min = num(schema, "minLength");
    const max = num(schema, "maxLength");
    if (min !== null && length(value) < min) say("太短");
    if (max !== null && length(value) > max) say("太長");
    if (typeof schema.pattern === "string" && !new RegExp(schema.pattern, "u").test(value)) say("格式不對");
  }
  if (typeof value === "number") {
    const min = num(schema, "minimum");
    const max = num(schema, "maximum");
    const above = num(schema, "exclusiveMinimum");
    if (min !== null && value < min) say(`不能小於 ${min}`);
    if (max !== null && value > max) say(`不能大於 ${max}`);
    if (above !== null && !(value > above)) say(`要大於 ${above}`);
  }
  if (Array.isArray(value)) {
    const min = num(schema, "minItems");
    const max = num(schema, "maxItems");
    if (min !== null && value.length < min) say("項目太少");
    if (max !== null && value.length > max) say("項目太多");
    if (schema.uniqueItems === true) {
      const seen = new Set(value.map((v) => JSON.stringify(v)));
      if (seen.size !== value.length) say("項目不能重複");
    }
    const prefix = Array.isArray(schema.prefixItems) ? schema.prefixItems : [];
    value.forEach((item, i) => {
      const itemSchema = i < prefix.length ? prefix[i] : schema.items;
      walk(item, itemSchema, `${path}[${i}]`, problems);
    });
  }
  if (isObject(value)) {
    const keys = Object.keys(value);
    const min = num(schema, "minProperties");
    const max = num(schema, "maxProperties");
    if (min !== null && keys.length < min) say("項目太少");
    if (max !== null && keys.length > max) say("項目太多");
    if (Array.isArray(schema.required)) {
      for (const key of schema.required) if (typeof key === "string" && !(key in value)) problems.push(`${path}.${key}:缺少`);
    }
    const names = isObject(schema.propertyNames) ? schema.propertyNames.pattern : undefined;
    const properties = isObject(schema.properties) ? schema.properties : {};
    for (const key of keys) {
      if (typeof names === "string" && !new RegExp(names, "u").test(key)) problems.push(`${path}.${key}:名稱格式不對`);
      if (Object.prototype.hasOwnProperty.call(properties, key)) walk(value[key], properties[key], `${path}.${key}`, problems);
      else if (schema.additionalProperties === false) problems.push(`${path}.${key}:不認得的欄位`);
      else if (isObject(schema.additionalProperties)) walk(value[key], schema.additionalProperties, `${path}.${key}`, problems);
    }
  }
}

function crossFieldProblems(m: CharacterManifest): string[] {
  const problems: string[] = [];
  const [cellW, cellH] = m.cell;
  if (!m.directions.includes("down")) problems.push("directions:必須有 down");
  if (m.anchors.length !== m.directions.length || m.bodyHeights.length !== m.directions.length) {
    problems.push("anchors、bodyHeights:長度要等於 directions");
  }
  m.anchors.forEach(([x, y], i) => {
    if (!(x >= 0 && x < cellW && y >= 0 && y < cellH)) problems.push(`anchors[${i}]:腳底基準點要在格內`);
  });
  for (const [name, action] of Object.entries(m.actions)) {
    if (action.frames.some((f) => f >= m.columns)) problems.push(`actions.${name}.frames:引用了不存在的影格`);
  }
  for (const role of ["idle", "walk", "play"] as const) {
    const action = m.roles[role];
    if (!Object.prototype.hasOwnProperty.call(m.actions, action)) problems.push(`roles.${role}:沒有叫 ${action} 的動作`);
  }
  if (!m.directions.includes(m.avatar.direction)) problems.push("avatar.direction:要在 directions 裡");
  if (m.avatar.frame >= m.columns) problems.push("avatar.frame:不存在的影格");
  const [x, y, w, h] = m.avatar.crop;
  if (w !== h || w < 1) problems.push("avatar.crop:要是正方形");
  else if (x + w > cellW || y + h > cellH) problems.push("avatar.crop:要完全在格內");
  return problems;
}

/** Every problem of the manifest, schema first; empty when it is valid. */
export function validateCharacterManifest(manifest: unknown, schema: unknown): string[] {
  const problems: string[] = [];
  walk(manifest, schema, "manifest", problems);
  if (problems.length > 0) return problems;
  return crossFieldProblems(manifest as CharacterManifest);
}
