import {describe, expect, it} from "vitest";
import {Generation} from "../../src/core/generation";
import {createStorage} from "../../src/core/storage";
import {taipeiFields} from "../../src/core/taipei";

const isNumberList = (v: unknown): v is number[] => Array.isArray(v) && v.every((n) => typeof n === "number");

function memoryStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

const throwing = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
};

describe("storage", () => {
  it.each([
    ["a missing key", memoryStore(), [9]],
    ["bad JSON", memoryStore({"tv-k": "{oops"}), [9]],
    ["a value of the wrong type", memoryStore({"tv-k": '{"a":1}'}), [9]],
    ["a good value", memoryStore({"tv-k": "[1,2]"}), [1, 2]],
    ["a store that throws", throwing, [9]],
  ])("reads %s as expected", (_, store, expected) => {
    expect(createStorage(() => store).read("tv-k", isNumberList, [9])).toEqual(expected);
  });

  it("writes JSON under tv- keys and says when it could not", () => {
    const store = memoryStore();
    const storage = createStorage(() => store);
    expect(storage.write("tv-k", [1])).toBe(true);
    expect(store.data.get("tv-k")).toBe("[1]");
    expect(storage.write("other", [1])).toBe(false);
    expect(storage.write("tv-k", undefined)).toBe(false);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(storage.write("tv-k", cyclic)).toBe(false);
    expect(createStorage(() => throwing).write("tv-k", 1)).toBe(false);
    expect(createStorage(() => {
      throw new Error("no storage here");
    }).write("tv-k", 1)).toBe(false);
    expect(() => createStorage(() => throwing).remove("tv-k")).not.toThrow();
  });
});

describe("Taipei dates", () => {
  it.each([
    ["2026-03-04T15:59:59Z", {year: 2026, month: 3, day: 4, hour: 23, minute: 59, second: 59, weekday: 3}],
    ["2026-03-04T16:00:00Z", {year: 2026, month: 3, day: 5, hour: 0, minute: 0, second: 0, weekday: 4}],
    ["2026-12-31T16:30:00Z", {year: 2027, month: 1, day: 1, hour: 0, minute: 30, second: 0, weekday: 5}],
    ["2024-02-28T20:00:00Z", {year: 2024, month: 2, day: 29, hour: 4, minute: 0, second: 0, weekday: 4}],
  ])("%s is %j in Taipei, whatever the computer's zone", (utc, fields) => {
    expect(taipeiFields(Date.parse(utc))).toEqual(fields);
  });
});

describe("generation tokens", () => {
  it("keeps only the newest token current, and a reset makes all stale", () => {
    const g = new Generation();
    const a = g.next();
    const b = g.next();
    expect([g.current(a), g.current(b)]).toEqual([false, true]);
    g.reset();
    expect(g.current(b)).toBe(false);
  });
});
