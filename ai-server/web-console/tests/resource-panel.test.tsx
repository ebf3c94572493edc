import { describe, expect, it } from "vitest";
import { makeTexts, TextsContext, type LanguageCode } from "../src/frame/texts";
import { ResourcePanel } from "../src/screens/ResourcePanel";
import { periodText, type History } from "../src/screens/resourceChart";
import type { Hardware } from "../src/screens/resources";
import { domRoot } from "./dom-root";

const end = 1_797_400_800;
const history: History = {
  to: end,
  points: [end - 7200, end - 3600, end].map((at) => ({ at, metrics: { cpu_percent: { average: 20, maximum: 40 } } })),
};
const hardware = { host: "box", cpu: "CPU", memory_bytes: 16 * 1024 ** 3, sampled_at: end - 30 } as unknown as Hardware;

const page = domRoot();

describe("resources card", () => {
  it.each(["en", "de"] as LanguageCode[])("writes every date on the card in one format (%s)", async (language) => {
    await page.render(
      <TextsContext.Provider value={makeTexts(language)}>
        <ResourcePanel hardware={hardware} rate={null} phase={null} engineState="hw.engineIdle" history={history} historyFailed={false} />
      </TextsContext.Provider>,
    );
    const text = page.container.textContent!;
    expect(text).toContain(periodText(end - 28_800, language));
    expect(text).toContain(periodText(hardware.sampled_at as number, language));
    // No numeric day and month (12/16, 16.12.) beside the written month of the period line.
    expect(text).not.toMatch(/\b\d{1,2}[./]\d{1,2}\b/);
    const marks = [...page.container.querySelectorAll(".time-mark")].map((mark) => mark.textContent);
    expect(marks.length).toBeGreaterThan(0);
    for (const mark of marks) expect(mark).toMatch(/^\d{2}:\d{2}$/);
  });

  it("says an unknown amount of memory without its unit", async () => {
    const unknown = { host: "box", cpu: "CPU", sampled_at: end - 30 } as unknown as Hardware;
    await page.render(
      <TextsContext.Provider value={makeTexts("en")}>
        <ResourcePanel hardware={unknown} rate={null} phase={null} engineState="hw.engineIdle" history={history} historyFailed={false} />
      </TextsContext.Provider>,
    );
    expect(page.container.textContent).toContain("—");
    expect(page.container.textContent).not.toMatch(/—\s*GiB/);
  });
});
