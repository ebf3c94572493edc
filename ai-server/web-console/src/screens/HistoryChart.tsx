import { useState, type KeyboardEvent, type PointerEvent } from "react";
import { useTexts } from "../frame/texts";
import {
  amountText, chartHeight, chartSlots, chartTop, chartWidth, chartX, chartY, gridLines, isolatedSlots, lineRuns, markText,
  slotAfterKey, slotAtPointer, slotTimeText, timeMarks, type History, type Slot,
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
      <svg viewBox={`0 0 ${chartWidth} ${chartHeight}`} role="slider" tabIndex={0} aria-label={label}
        aria-valuemin={0} aria-valuemax={slots.length - 1} aria-valuenow={inspected ?? slots.length - 1}
        aria-valuetext={shown ? slotTimeText(shown.at, language) : undefined}
        onKeyDown={onKey} onFocus={() => setInspected((current) => current ?? slots.length - 1)} onBlur={() => setInspected(null)}
        onPointerDown={onPointer}>
        {gridLines(top).map((line) => (
          <g key={line.y} className="grid">
            <line x1={42} x2={592} y1={line.y} y2={line.y} />
            <text x={38} y={line.y + 4} textAnchor="end">{amountText(line.value, language, 1)}</text>
          </g>
        ))}
        {timeMarks(start, end).map((mark, i, all) => (
          <text key={mark.at} className="time-mark" x={mark.x} y={155} textAnchor={i === 0 ? "start" : i === all.length - 1 ? "end" : "middle"}>
            {markText(mark.at, language)}
          </text>
        ))}
        <text className="unit" transform="translate(10 80) rotate(-90)" textAnchor="middle">{measure.unit}</text>
        <path className="line maximum" d={path(lineRuns(slots, "maximum"), "maximum", start, end, measure.scale, top)}
          strokeDasharray="4 3" strokeWidth={1.3} fill="none" />
        <path className="line average" d={path(lineRuns(slots, "average"), "average", start, end, measure.scale, top)}
          strokeWidth={2} fill="none" />
        {dots.map((slot) => (
          <circle key={slot.at} className="dot" cx={chartX(slot.at, start, end)} cy={chartY(slot.average!, measure.scale, top)} r={2.5} />
        ))}
        {shown && <line className="cursor" x1={chartX(shown.at, start, end)} x2={chartX(shown.at, start, end)} y1={25} y2={135} />}
      </svg>
      <figcaption>
        <span className="legend">{"━ " + t("hw.average")}</span> <span className="legend">{"┄ " + t("hw.maximum")}</span>
        {shown && (
          <span className="reading">
            {slotTimeText(shown.at, language)} · {t("hw.average")}: {reading(shown.average)} · {t("hw.maximum")}: {reading(shown.maximum)}
          </span>
        )}
        {empty && <span className="note">{t("hw.historyEmpty")}</span>}
      </figcaption>
    </figure>
  );
}
