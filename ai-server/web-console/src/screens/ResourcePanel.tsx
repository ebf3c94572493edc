import { useEffect, useState, type ReactNode } from "react";
import { consoleApiRequest } from "../frame/api";
import { useTexts } from "../frame/texts";
import { HistoryChart, type ChartMeasure } from "./HistoryChart";
import { chartWindow, gib, gibAmount, gibText, periodText, type History } from "./resourceChart";
import {
  acceleratorStateKey, acceleratorsOf, cpuStateKey, deviceMetric, missingAcceleratorKey, selectedGpu, type Accelerator,
  type Hardware,
} from "./resources";

/** The 8-hour history: at once and every minute; a new request aborts the previous one. */
export function useResourceHistory() {
  const [history, setHistory] = useState<History | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let alive = true;
    let controller: AbortController | null = null;
    const poll = async () => {
      controller?.abort();
      const own = new AbortController();
      controller = own;
      const abort = window.setTimeout(() => own.abort(), 10_000);
      try {
        const reply = await consoleApiRequest<History>("/hardware/history", "GET", undefined, own.signal);
        if (alive && controller === own) {
          setHistory(reply);
          setFailed(false);
        }
      } catch {
        if (alive && controller === own) setFailed(true);
      } finally {
        window.clearTimeout(abort);
      }
    };
    void poll();
    const timer = window.setInterval(poll, 60_000);
    return () => {
      alive = false;
      window.clearInterval(timer);
      controller?.abort();
    };
  }, []);
  return { history, failed };
}

const percentMeasure = (metric: string): ChartMeasure => ({ metric, unit: "%", percent: true, scale: 1 });
const gibMeasure = (metric: string): ChartMeasure => ({ metric, unit: "GiB", percent: false, scale: gib });

function Switch<T extends string>({ value, options, onChange, label }: {
  value: T; options: { value: T; text: string }[]; onChange: (value: T) => void; label: string;
}) {
  return (
    <div className="chart-switch" role="group" aria-label={label}>
      {options.map((option) => (
        <button key={option.value} type="button" className={`button${value === option.value ? " selected" : ""}`}
          aria-pressed={value === option.value} onClick={() => onChange(option.value)}>
          {option.text}
        </button>
      ))}
    </div>
  );
}

export function ResourcePanel({ hardware, rate, phase, engineState, history, historyFailed }: {
  hardware: Hardware | undefined;
  rate: number | null;
  phase: string | null;
  engineState: string;
  history: History | null;
  historyFailed: boolean;
}) {
  const texts = useTexts();
  const { t, language } = texts;
  const span = chartWindow(history, Date.now());
  const [engineChart, setEngineChart] = useState<"generation" | "prompt_processing">("generation");
  const [gpuPick, setGpuPick] = useState<string | null>(null);
  const gpus = acceleratorsOf(hardware, "gpu");
  const npus = acceleratorsOf(hardware, "npu");
  const gpu = selectedGpu(gpus, gpuPick);
  const percent = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? `${texts.number(value, 1)} %` : "—");
  const cpuDetails = [
    typeof hardware?.physical_cores === "number" ? t("hw.cores", { count: texts.number(hardware.physical_cores) }) : null,
    typeof hardware?.threads === "number" ? t("hw.threads", { count: texts.number(hardware.threads) }) : null,
  ].filter(Boolean).join(" · ");
  const chart = (measure: ChartMeasure, label: string) => <HistoryChart history={history} window={span} measure={measure} label={label} />;

  return (
    <section className="card resources" aria-labelledby="resources-heading">
      <header className="resources-head">
        <h2 id="resources-heading">{hardware?.host ?? t("hw.title")}</h2>
        <p className="help">{t("hw.description")}</p>
        <p className="period">
          {t("hw.history8h")} · {periodText(span.start, language)} → {periodText(span.end, language)}
        </p>
        {(historyFailed || !!history?.error) && <p className="note warning">{t("hw.historyUnavailable")}</p>}
      </header>
      <div className="resource-cards">
        <article className="resource-card throughput">
          <h3>{t("hw.generationRate")}</h3>
          <p className="help">{t("hw.enginePerformance")}</p>
          <p className="rate">{rate !== null ? `${texts.number(rate, 1)} tokens/s` : "—"}</p>
          <p className="state">{t(engineState)}</p>
          <p className="help">{rate !== null && phase ? t("hw.phase." + phase) : t("hw.rateHelp")}</p>
          <Switch value={engineChart} label={t("hw.historyMetric")} onChange={setEngineChart} options={[
            { value: "generation", text: t("hw.phase.generation") },
            { value: "prompt_processing", text: t("hw.phase.prompt_processing") },
          ]} />
          {chart({ metric: "engine_" + engineChart, unit: "tokens/s", percent: false, scale: 1 }, t("hw.engineHistory"))}
          <p className="help">{t("hw.engineHistory")}</p>
        </article>

        <article className="resource-card cpu">
          <h3>{hardware?.cpu ?? "CPU"}</h3>
          <p className="rate">{percent(hardware?.cpu_usage_percent)}</p>
          {cpuDetails && <p className="help">{cpuDetails}</p>}
          <p className="state">{t(cpuStateKey(hardware))}</p>
          {chart(percentMeasure("cpu_percent"), hardware?.cpu ?? "CPU")}
        </article>

        <article className="resource-card memory">
          <h3>{gibAmount(hardware?.memory_bytes, language)} {t("hw.physicalMemory")}</h3>
          <p className="rate">{`${gibText(hardware?.used_memory_bytes, language)} / ${gibAmount(hardware?.memory_bytes, language)}`}</p>
          <p className="help">{t("hw.available", { memory: gibAmount(hardware?.available_memory_bytes, language) })}</p>
          {chart(gibMeasure("system_memory_bytes"), t("hw.memory"))}
        </article>

        <GpuCard gpus={gpus} gpu={gpu} onPick={setGpuPick} discovery={hardware?.discovery?.gpu} chart={chart} />

        {npus.length === 0 ? (
          <p className="resource-summary">NPU · {t(missingAcceleratorKey("npu", hardware?.discovery?.npu))}</p>
        ) : (
          npus.map((npu) => (
            <article key={npu.id} className="resource-card npu">
              <AcceleratorFigures accelerator={npu} discovery={hardware?.discovery?.npu} />
              {chart(percentMeasure(deviceMetric(npu, "percent")), npu.name ?? "NPU")}
            </article>
          ))
        )}
      </div>
      <p className="caption help">
        {t("hw.wholeSystem")}
        {typeof hardware?.sampled_at === "number" && <> · {periodText(hardware.sampled_at, language)}</>}
      </p>
    </section>
  );
}

function GpuCard({ gpus, gpu, onPick, discovery, chart }: {
  gpus: Accelerator[];
  gpu: Accelerator | null;
  onPick: (id: string) => void;
  discovery: string | undefined;
  chart: (measure: ChartMeasure, label: string) => ReactNode;
}) {
  const { t } = useTexts();
  const [kind, setKind] = useState<"percent" | "memory">("percent");
  if (!gpu)
    return (
      <article className="resource-card gpu">
        <h3>{t(missingAcceleratorKey("gpu", discovery))}</h3>
        <p className="state">{t(acceleratorStateKey(null, discovery))}</p>
      </article>
    );
  const memoryLabel = gpu.integrated ? t("hw.sharedResident") : "VRAM";
  return (
    <article className="resource-card gpu">
      {gpus.length > 1 && (
        <label className="gpu-select">
          <span>{t("hw.gpuDevice")}</span>
          <select value={gpu.id} onChange={(e) => onPick(e.target.value)}>
            {gpus.map((g) => <option key={g.id} value={g.id}>{g.name ?? g.id}</option>)}
          </select>
        </label>
      )}
      <AcceleratorFigures accelerator={gpu} discovery={discovery} count={gpus.length} />
      <Switch value={kind} label={t("hw.historyMetric")} onChange={setKind} options={[
        { value: "percent", text: "GPU" },
        { value: "memory", text: memoryLabel },
      ]} />
      {chart(kind === "percent" ? percentMeasure(deviceMetric(gpu, "percent")) : gibMeasure(deviceMetric(gpu, "memory")), gpu.name ?? "GPU")}
    </article>
  );
}

function AcceleratorFigures({ accelerator: a, discovery, count }: { accelerator: Accelerator; discovery: string | undefined; count?: number }) {
  const texts = useTexts();
  const { t, language } = texts;
  const size = (bytes: unknown) => gibAmount(bytes, language);
  const utilization = typeof a.utilization_percent === "number" && Number.isFinite(a.utilization_percent);
  const clients = Array.isArray(a.partial_clients) ? a.partial_clients : [];
  return (
    <>
      <h3>
        {a.name ?? a.id}
        {count !== undefined && count > 1 && <span className="badge count">{texts.number(count)}</span>}
      </h3>
      <p className="rate">{utilization ? `${texts.number(a.utilization_percent!, 1)} %` : "—"}</p>
      {!utilization && <p className="help">{t("hw.measuresUnavailable")}</p>}
      {a.integrated ? (
        <>
          <p>{t("hw.integratedShared")} · {t("hw.sharedResident")}: {size(a.used_shared_memory_bytes)}</p>
          <p>{t("hw.sharedCeiling")}: {size(a.shared_memory_bytes)}</p>
          <p className="help">{t("hw.sharedExplanation")}</p>
          <details>
            <summary>{t("hw.memoryDetails")}</summary>
            <p>{t("hw.dedicatedReported")}: {size(a.memory_bytes)}</p>
            <p>{t("hw.sharedCommitted")}: {size(a.shared_committed_memory_bytes)}</p>
            <p className="help">{t("hw.residentExplanation")}</p>
          </details>
        </>
      ) : (
        <p>{`VRAM: ${gibText(a.used_memory_bytes, language)} / ${size(a.memory_bytes)}`}</p>
      )}
      {clients.length > 0 && (
        <details>
          <summary>{t("hw.partialClients", { count: texts.number(clients.length) })}</summary>
          <p className="help">{t("hw.partialExplanation")}</p>
          <ul className="clients">
            {clients.map((c, i) => (
              <li key={String(c.client_id ?? i)}>
                {"DRM " + String(c.client_id ?? "—")} · {t("hw.allocated")}: {size(c.allocated_system_bytes)} · {t("hw.resident")}:{" "}
                {size(c.resident_system_bytes)} · {t("hw.sharedBuffers")}: {size(c.shared_buffers_system_bytes)}
              </li>
            ))}
          </ul>
        </details>
      )}
      <p className="state">{t(acceleratorStateKey(a, discovery))}</p>
    </>
  );
}
