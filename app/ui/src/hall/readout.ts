import type {EngineState} from "../bridge/bridge";
import {record} from "../core/snapshot";

// The audio readout the hall and the open-room and entry dialogs share: the
// device line, the device latency, the loudest selected input and the input
// meter's count of lit cells. Pure: the views draw what these say.

export const METER_CELLS = 24;
/** The first warm cell, counted from 1. */
export const METER_WARM_FROM = 19;
/** The level, in dB, at which no cell is lit; 0 dB lights them all. */
export const METER_FLOOR_DB = -60;

export const READOUT_TEXT = {
  noEngine: "沒有連到引擎",
  noInput: "沒有輸入裝置",
  micPending: "還沒開麥克風權限",
  detecting: "偵測樂器中(彈一下)",
  separator: " · ",
} as const;

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** The engine's chosen input channel (counted from 1), or null when none is chosen. */
function chosenInput(value: unknown): string | null {
  if (finite(value)) return String(value);
  if (typeof value === "string" && value !== "") return value;
  return null;
}

/**
 * "{backend} · {device} · {what the input does}", or the no-engine text when
 * there is no device.
 */
export function deviceLine(state: EngineState | null): string {
  const device = state?.device;
  if (typeof device !== "string" || device === "") return READOUT_TEXT.noEngine;
  const backend = record(state?.audio)?.backend;
  const head = typeof backend === "string" && backend !== "" ? `${backend}${READOUT_TEXT.separator}${device}` : device;
  let tail: string;
  const input = chosenInput(state?.input);
  if (state?.no_input === true) tail = READOUT_TEXT.noInput;
  else if (state?.mic_pending === true) tail = READOUT_TEXT.micPending;
  else if (input !== null) tail = `第 ${input} 軌`;
  else tail = READOUT_TEXT.detecting;
  return `${head}${READOUT_TEXT.separator}${tail}`;
}

/** The input and output latencies summed, "12.3 ms"; "" when the engine reports neither. */
export function latencyText(state: EngineState | null): string {
  const entries = state?.device_latency_ms;
  if (!Array.isArray(entries)) return "";
  const known = entries.filter(finite);
  if (known.length === 0) return "";
  return `${known.reduce((sum, ms) => sum + ms, 0).toFixed(1)} ms`;
}

/** The loudest level, in dB, among the selected inputs (numbered from 1); null when none has one. */
export function inputLevel(state: EngineState | null): number | null {
  const levels = state?.input_levels;
  const inputs = state?.inputs;
  if (!Array.isArray(levels) || !Array.isArray(inputs)) return null;
  let loudest: number | null = null;
  for (const channel of inputs) {
    if (!Number.isInteger(channel) || (channel as number) < 1) continue;
    const level: unknown = levels[(channel as number) - 1];
    if (finite(level) && (loudest === null || level > loudest)) loudest = level;
  }
  return loudest;
}

/** How many of the meter's cells a level lights: none for no level, or at the floor and below. */
export function litCells(dB: number | null): number {
  if (dB === null || Number.isNaN(dB)) return 0;
  const share = Math.min(1, Math.max(0, (dB - METER_FLOOR_DB) / -METER_FLOOR_DB));
  return Math.ceil(share * METER_CELLS);
}

export function meterText(lit: number): string {
  return `${lit} / ${METER_CELLS} 格`;
}

/** Whether cell `index` (from 0) is one of the warm ones. */
export function warmCell(index: number): boolean {
  return index + 1 >= METER_WARM_FROM;
}
