// The 8-hour resource history charts: window, one-minute slots, scale and
// the drawing coordinates, kept apart from the rendering so they can be checked.
import { dateTimeText } from "../frame/dates";

export interface Reading {
  average?: unknown;
  maximum?: unknown;
}

export interface HistoryPoint {
  at: number;
  metrics?: Record<string, Reading | undefined>;
}

export interface History {
  from?: number;
  to?: number;
  error?: unknown;
  points?: HistoryPoint[];
}

export interface Slot {
  at: number;
  average: number | null;
  maximum: number | null;
}

export const windowSeconds = 28_800;
export const gib = 1024 ** 3;
export const chartWidth = 600;
export const chartHeight = 170;
const left = 42;
const plotWidth = 550;
const baseline = 135;
const plotHeight = 110;

const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** End is the history's `to`, or the current time in whole seconds before any reply. */
export function chartWindow(history: History | null | undefined, nowMs: number): { start: number; end: number } {
  const to = finite(history?.to);
  const end = to ?? Math.floor(nowMs / 1000);
  return { start: end - windowSeconds, end };
}

export function slotCount(start: number, end: number): number {
  return Math.max(1, Math.min(481, Math.floor((end - start) / 60) + 1));
}

/** The slots of one metric: each takes the point whose `at` is exactly its time. */
export function chartSlots(history: History | null | undefined, metric: string, start: number, end: number): Slot[] {
  const byTime = new Map<number, Reading | undefined>();
  for (const point of history?.points ?? [])
    if (point.at + 60 > start && point.at <= end) byTime.set(point.at, point.metrics?.[metric]);
  const first = Math.floor(start / 60) * 60;
  return Array.from({ length: slotCount(start, end) }, (_, i) => {
    const at = first + 60 * i;
    const reading = byTime.get(at);
    return { at, average: finite(reading?.average), maximum: finite(reading?.maximum) };
  });
}

/** The value at the top of the chart, in the shown unit. */
export function chartTop(slots: Slot[], percent: boolean, scale: number): number {
  if (percent) return 100;
  let largest = 0;
  for (const slot of slots) if (slot.maximum !== null) largest = Math.max(largest, slot.maximum);
  return Math.max(1, largest / scale);
}

const clamp = (value: number) => Math.min(1, Math.max(0, value));

export function chartX(t: number, start: number, end: number): number {
  return left + clamp((t - start) / Math.max(1, end - start)) * plotWidth;
}

export function chartY(value: number, scale: number, top: number): number {
  return baseline - clamp(value / scale / top) * plotHeight;
}

/** The runs of a line: it breaks at every slot without a finite value. */
export function lineRuns(slots: Slot[], field: "average" | "maximum"): Slot[][] {
  const runs: Slot[][] = [];
  let run: Slot[] = [];
  for (const slot of slots) {
    if (slot[field] === null) {
      if (run.length) runs.push(run);
      run = [];
    } else run.push(slot);
  }
  if (run.length) runs.push(run);
  return runs;
}

/** Slots with a value whose neighbours a minute before and after have no point: drawn as dots. */
export function isolatedSlots(slots: Slot[], history: History | null | undefined): Slot[] {
  const times = new Set((history?.points ?? []).map((point) => point.at));
  return slots.filter((slot) => slot.average !== null && !times.has(slot.at - 60) && !times.has(slot.at + 60));
}

/** Grid lines at 0, ½ and 1 of the height: their y and the value they stand for. */
export function gridLines(top: number): { y: number; value: number }[] {
  return [0, 0.5, 1].map((fraction) => ({ y: baseline - fraction * plotHeight, value: top * fraction }));
}

/** Time labels at 0, ¼, ½, ¾ and 1 of the window. */
export function timeMarks(start: number, end: number): { x: number; at: number }[] {
  return [0, 0.25, 0.5, 0.75, 1].map((fraction) => {
    const at = start + fraction * (end - start);
    return { x: chartX(at, start, end), at };
  });
}

/** The slot a pointer press picks, from its offset in the drawn element. */
export function slotAtPointer(offsetX: number, elementWidth: number, count: number): number {
  const drawn = (offsetX / Math.max(1, elementWidth)) * chartWidth;
  const index = Math.round(((drawn - left) / plotWidth) * (count - 1));
  return Math.min(count - 1, Math.max(0, index));
}

/** The slot the keyboard moves to, or null when the key ends the inspection. */
export function slotAfterKey(key: string, current: number, count: number): number | "end" | null {
  switch (key) {
    case "ArrowLeft": return Math.max(0, current - 1);
    case "ArrowRight": return Math.min(count - 1, current + 1);
    case "Home": return 0;
    case "End": return count - 1;
    case "Escape": return "end";
    default: return null;
  }
}

/** Bytes as GiB with at most `digits` fraction digits, or "—" when unknown. */
export function gibText(bytes: unknown, language: string, digits = 1): string {
  const value = finite(bytes);
  if (value === null) return "—";
  return new Intl.NumberFormat(language, { maximumFractionDigits: digits }).format(value / gib);
}

/** Bytes as GiB with their unit, or "—" alone when unknown. */
export function gibAmount(bytes: unknown, language: string, digits = 1): string {
  const text = gibText(bytes, language, digits);
  return text === "—" ? text : `${text} GiB`;
}

export function amountText(value: number, language: string, digits: number): string {
  return new Intl.NumberFormat(language, { maximumFractionDigits: digits }).format(value);
}

/** An axis mark: the hour and minute only; the period line above the charts gives the dates. */
export function markText(at: number, language: string): string {
  return new Intl.DateTimeFormat(language, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(new Date(at * 1000));
}

/** A moment of the resources card, written as every screen writes one. */
export const periodText = (at: number, language: string): string => dateTimeText(at, language)!;
