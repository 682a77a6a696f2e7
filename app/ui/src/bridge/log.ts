// Page errors go to the engine's log, but a repeating one must not flood it:
// each distinct text is sent the 1st, 10th, 100th time and every 1000th,
// and at most 200 distinct texts are counted at once.
const KEY_UNITS = 1000;
const MAX_KEYS = 200;

export function errorKey(tag: string, error: unknown): string {
  const e = (typeof error === "object" && error !== null ? error : {}) as {name?: unknown; message?: unknown; stack?: unknown};
  const message = e.message;
  const summary = message !== undefined && message !== null && message !== "" ? `${e.name ? String(e.name) : "Error"}: ${String(message)}` : "";
  const stack = typeof e.stack === "string" && e.stack !== "" ? e.stack : undefined;
  let detail: string | undefined = stack;
  if (stack !== undefined && summary !== "" && !stack.includes(String(message))) detail = `${summary}\n${stack}`;
  const text = detail || summary || String(error);
  return `${tag}:${text}`.slice(0, KEY_UNITS);
}

export class LogThrottle {
  private readonly counts = new Map<string, number>();

  /** The text to send for this occurrence, or null when it is held back. */
  take(key: string): string | null {
    if (!this.counts.has(key) && this.counts.size >= MAX_KEYS) this.counts.clear();
    const count = (this.counts.get(key) ?? 0) + 1;
    this.counts.set(key, count);
    if (count === 1) return key;
    if (count === 10 || count === 100 || count % 1000 === 0) return `${key}(第 ${count} 次)`;
    return null;
  }
}
