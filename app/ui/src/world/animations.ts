import {deskFrame} from "../gfx/state_sprites";
import {Raster} from "../gfx/raster";

// Which picture an animated room object shows now. Pure: the metronome's
// state, the engine's levels and the time come in.

export interface MetronomeState {
  on: boolean;
  bpm: number;
  /** When it started, on the clock `now` is read from. */
  start: number;
}

export function pendulumPicture(metronome: MetronomeState | null, now: number): string {
  if (!metronome?.on) return "metronome-2";
  const b = ((now - metronome.start) / 1000) * (metronome.bpm / 60);
  return `metronome-${Math.round((Math.sin(b * Math.PI) + 1) * 2)}`;
}

export interface LevelSnapshot {
  input_levels?: readonly (number | null)[] | null;
  inputs?: readonly number[] | null;
  input?: number | null;
}

const SILENT = -100;

/** The loudest selected input in dB; channels count from 1, and one without a level is −100. */
export function loudestInput(snapshot: LevelSnapshot): number | null {
  const levels = snapshot.input_levels;
  if (!Array.isArray(levels) || levels.length === 0) return null;
  const level = (channel: number): number => {
    const v = Number.isInteger(channel) ? levels[channel - 1] : undefined;
    return typeof v === "number" && Number.isFinite(v) ? v : SILENT;
  };
  let channels: number[];
  if (Array.isArray(snapshot.inputs) && snapshot.inputs.length > 0) channels = [...snapshot.inputs];
  else if (typeof snapshot.input === "number") channels = [snapshot.input];
  else channels = levels.map((_, i) => i + 1);
  return Math.max(...channels.map(level));
}

export function deskPicture(live: boolean, snapshot: LevelSnapshot | null): string {
  if (!live || !snapshot) return "desk-0";
  const loudest = loudestInput(snapshot);
  return `desk-${loudest === null ? 0 : deskFrame(loudest)}`;
}

/** A warm dot: what a lamp or a string of lights is made of. */
function warm(r: number, g: number, b: number): boolean {
  return r > 165 && g > 110 && r > 1.2 * b;
}

/** The dimmed copy a twinkling picture shows every other second: warm dots above `staticFromRow` darkened. */
export function dimmedRaster(source: Raster, staticFromRow?: number): Raster {
  const out = new Raster(source.width, source.height);
  out.data.set(source.data);
  const rows = Math.min(source.height, staticFromRow ?? source.height);
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < source.width; x++) {
      const i = (y * source.width + x) * 4;
      const [r, g, b, a] = [out.data[i]!, out.data[i + 1]!, out.data[i + 2]!, out.data[i + 3]!];
      if (a === 0 || !warm(r, g, b)) continue;
      out.data[i] = Math.round(r * 0.58);
      out.data[i + 1] = Math.round(g * 0.52);
      out.data[i + 2] = Math.round(b * 0.48);
    }
  }
  return out;
}

/** Odd wall-clock seconds show the picture, even ones its dimmed copy. */
export function twinkleDimmed(wallMs: number): boolean {
  return Math.floor(wallMs / 1000) % 2 === 0;
}

export interface RockTiming {
  frames: number;
  ms: number;
  w: number;
}

/** The rock strip's frame now and where it is cut from the strip. */
export function rockFrame(rock: RockTiming, now: number): {frame: number; sx: number} {
  const frame = ((Math.floor(now / rock.ms) % rock.frames) + rock.frames) % rock.frames;
  return {frame, sx: frame * rock.w};
}
