import { useState, type KeyboardEvent, type PointerEvent } from "react";
import { useTexts } from "../frame/texts";
import {
  amountText, chartHeight, chartSlots, chartTop, chartWidth, chartX, chartY, gridLines, isolatedSlots, lineRuns, markText,
  slotAfterKey, slotAtPointer, periodText, timeMarks, type History, type Slot,
} from "./resourceChart";

export interface ChartMeasure {
  metric: string;
  unit: string;
  percent: boolean;
  scale: number;
}

function path(runs: Slot[][], field: "average" | "maximum", start: number, end: number, scale: number, top: number): string {
  return runs
    .filter((run) => run.length > 1)
    .map((run) =>
      run.map((slot, i) => `${i ? "L" : "M"}${chartX(slot.at, start, end).toFixed(1)},${chartY(slot[field]!, scale, top).toFixed(1)}`).join(""),
    )
    .join("");
}

export function HistoryChart({ history, window: span, measure, label }: {
  history: History | null;
  window: { start: number; end: number };
  measure: ChartMeasure;
  label: string;
}) {
  const texts = useTexts();
  const { t, language } = texts;
  const { start, end } = span;
  const slots = chartSlots(history, measure.metric, start, end);
  const top = chartTop(slots, measure.percent, measure.scale);
  const [inspected, setInspected] = useState<number | null>(null);
  const empty = slots.every((slot) => slot.average === null && slot.maximum === null);
  const dots = isolatedSlots(slots, history);
  const reading = (value: number | null) =>
    value === null ? t("hw.measuresUnavailable") : `${amountText(value / measure.scale, language, 2)} ${measure.unit}`;

  const onKey = (event: KeyboardEvent) => {
    const next = slotAfterKey(event.key, inspected ?? slots.length - 1, slots.length);
    if (next === null) return;
    event.preventDefault();
    setInspected(next === "end" ? null : next);
  };
  const onPointer = (event: PointerEvent<SVGSVGElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    setInspected(slotAtPointer(event.clientX - box.left, box.width, slots.length));
  };
  const shown = inspected === null ? null : slots[inspected];

  return (
    <figure className="history-chart">
      <span className="chart-unit">{measure.unit}</span>
      <div className="chart-plot">
      <svg viewBox={`0 0 ${chartWidth} ${chartHeight}`} role="slider" tabIndex={0} aria-label={label}
        aria-valuemin={0} aria-valuemax={slots.length - 1} aria-valuenow={inspected ?? slots.length - 1}
        aria-valuetext={shown ? periodText(shown.at, language) : undefined}
        onKeyDown={onKey} onFocus={() => setInspected((current) => current ?? slots.length - 1)} onBlur={() => setInspected(null)}
        onPointerDown={onPointer}>
        {gridLines(top).map((line) => (
          <line key={line.y} className="grid" x1={42} x2={592} y1={line.y} y2={line.y} />
        ))}
        <path className="line maximum" d={path(lineRuns(slots, "maximum"), "maximum", start, end, measure.scale, top)}
          strokeDasharray="4 3" strokeWidth={1.3} fill="none" />
        <path className="line average" d={path(lineRuns(slots, "average"), "average", start, end, measure.scale, top)}
          strokeWidth={2} fill="none" />
        {dots.map((slot) => (
          <circle key={slot.at} className="dot" cx={chartX(slot.at, start, end)} cy={chartY(slot.average!, measure.scale, top)} r={2.5} />
        ))}
        {shown && <line className="cursor" x1={chartX(shown.at, start, end)} x2={chartX(shown.at, start, end)} y1={25} y2={135} />}
      </svg>
        {/* Axis texts in the page's own pixels: inside the scaled drawing they shrank to 6 px on a phone. */}
        {gridLines(top).map((line, i) => (
          <span key={line.y} className={`y-mark at-${i}`}>{amountText(line.value, language, 1)}</span>
        ))}
        {timeMarks(start, end).map((mark, i) => (
          <span key={mark.at} className={`time-mark at-${i}`}>{markText(mark.at, language)}</span>
        ))}
      </div>
      <figcaption>
        <span className="legend">{"━ " + t("hw.average")}</span> <span className="legend">{"┄ " + t("hw.maximum")}</span>
        {shown && (
          <span className="reading">
            {periodText(shown.at, language)} · {t("hw.average")}: {reading(shown.average)} · {t("hw.maximum")}: {reading(shown.maximum)}
          </span>
        )}
        {empty && <span className="note">{t("hw.historyEmpty")}</span>}
      </figcaption>
    </figure>
  );
}
