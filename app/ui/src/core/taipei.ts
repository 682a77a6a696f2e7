// Dates the members see are Taipei's, whatever the computer's own zone: UTC+8
// all year (no daylight saving), so plain arithmetic on UTC is exact.
const TAIPEI_OFFSET_MS = 8 * 60 * 60 * 1000;

export interface TaipeiFields {
  year: number;
  month: number; // 1-12
  day: number; // 1-31
  hour: number;
  minute: number;
  second: number;
  weekday: number; // 0 = Sunday
}

export function taipeiFields(epochMs: number): TaipeiFields {
  const shifted = new Date(epochMs + TAIPEI_OFFSET_MS);
  return {
    year: shifted.getUTCFullYear(),
    month: shifted.getUTCMonth() + 1,
    day: shifted.getUTCDate(),
    hour: shifted.getUTCHours(),
    minute: shifted.getUTCMinutes(),
    second: shifted.getUTCSeconds(),
    weekday: shifted.getUTCDay(),
  };
}
