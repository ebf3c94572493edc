import { describe, expect, it } from "vitest";
import {
  answerText, damageDismissed, dismissDamage, healthKey, installedModels, jobFileNotices, jobFileNoticeText, jobStateKey, readingRate,
  residentName, testJobBody, testModel,
} from "../src/screens/overview";
import { dictionaries, languageCodes, makeTexts } from "../src/frame/texts";

const models = installedModels({
  data: [
    { id: "m1", kind: "model", name: "Model One", model_info: { model_id: "org/model-one" } },
    { id: "m2", kind: "model", name: "Model Two" },
    { id: "engine-cpu", kind: "engine", name: "CPU engine" },
  ],
});

describe("overview tiles", () => {
  it.each([
    [undefined, 2, "disconnected", false],
    [{ maintenance: true, engine_busy: true }, 2, "maintenance", false],
    [{ engine_busy: true, inference_ready: true }, 2, "inferenceBusy", false],
    [{ inference_ready: true }, 2, "ready", true],
    [{ inference_ready: false }, 2, "configurationRequired", false],
    [{ inference_ready: true }, 0, "noModel", false],
  ])("status %j with %i models reads %s", (status, count, key, ready) => {
    expect(healthKey(status, count)).toEqual({ key, ready });
  });

  it("counts only models, and names the resident one by its model id, name or raw id", () => {
    expect(models.map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(residentName({ resident: { model: "m1" } }, models)).toBe("org/model-one");
    expect(residentName({ resident: { model: "m2" } }, models)).toBe("Model Two");
    expect(residentName({ resident: { model: "gone" } }, models)).toBe("gone");
    expect(residentName({ resident: null }, models)).toBeNull();
  });
});

describe("job file notices", () => {
  it("tells each damaged or missing file with the records lost, and ignores what is not one", () => {
    const status = {
      job_file_damage: [
        { code: "JOB_FILE_DAMAGED", file: "/d/jobs.json", lost_records: 13, copy: "/d/jobs.json.damaged-20250314T101500Z" },
        { code: "JOB_FILE_MISSING", file: "/d/jobs.journal.4", lost_records: 200, copy: null },
        { code: "OTHER", file: "/d/x", lost_records: 1, copy: null },
        "jobs.json",
      ],
    };
    const notices = jobFileNotices(status);
    expect(notices.map((n) => n.key)).toEqual(["jobFileDamaged", "jobFileMissing"]);
    const en = makeTexts("en");
    expect(jobFileNoticeText(en, notices[0]!)).toBe(
      "The file /d/jobs.json that keeps the queue was damaged at the server’s start, and the server could not restore 13 requests " +
        "from it. Each was a request waiting in the queue or listed in its history: an application still waiting for its answer " +
        "gets an error and can send it again. Nothing else needs doing; the damaged file is kept at /d/jobs.json.damaged-20250314T101500Z.",
    );
    expect(jobFileNoticeText(makeTexts("de"), { ...notices[1]!, lostRecords: 1 })).toContain(
      "daher konnte der Server 1 Anfrage nicht wiederherstellen. Es handelte sich um eine wartende oder im Verlauf aufgeführte Anfrage:",
    );
    expect(jobFileNotices({})).toEqual([]);
    expect(jobFileNotices(undefined)).toEqual([]);
  });

  it.each([
    ["en", [[1, "1 request"], [2, "2 requests"], [0, "0 requests"]]],
    ["de", [[1, "1 Anfrage"], [13, "13 Anfragen"]]],
    ["cs", [[1, "1 požadavek"], [3, "3 požadavky"], [5, "5 požadavků"]]],
    ["pl", [[1, "1 żądanie"], [4, "4 żądania"], [5, "5 żądań"], [22, "22 żądania"]]],
    ["lt", [[1, "1 užklausą"], [2, "2 užklausas"], [10, "10 užklausų"], [21, "21 užklausą"]]],
    ["ro", [[1, "1 cerere"], [2, "2 cereri"], [20, "20 de cereri"]]],
    ["fr", [[1, "1 requête"], [2, "2 requêtes"]]],
  ] as const)("counts the lost requests in %s with the word the number takes", (language, cases) => {
    const texts = makeTexts(language);
    for (const [count, text] of cases) expect(texts.counted("lostRequests", count)).toBe(text);
  });

  it("has each plural form the language's numbers take, in every language", () => {
    for (const language of languageCodes) {
      const plurals = new Intl.PluralRules(language);
      for (const count of [0, 1, 2, 3, 5, 11, 21, 22, 25, 101, 1000])
        expect(dictionaries[language]!["ui.lostRequests." + plurals.select(count)], `${language}/${count}`).toBeTruthy();
    }
  });

  // One lost request is told as that one, in every language: 21 takes the singular form of the noun in some
  // (lt, hr) and is still many requests.
  it("tells a single lost request as one, and any other count as each of them, in every language", () => {
    const damaged = { key: "jobFileDamaged", file: "/d/jobs.json", copy: "/d/copy" } as const;
    expect(jobFileNoticeText(makeTexts("en"), { ...damaged, lostRecords: 1 })).toBe(
      "The file /d/jobs.json that keeps the queue was damaged at the server’s start, and the server could not restore 1 request " +
        "from it. That request was waiting in the queue or listed in its history: an application still waiting for its answer " +
        "gets an error and can send it again. Nothing else needs doing; the damaged file is kept at /d/copy.",
    );
    for (const language of languageCodes) {
      const texts = makeTexts(language);
      for (const key of ["jobFileDamaged", "jobFileMissing"] as const) {
        const told = (lostRecords: number) => jobFileNoticeText(texts, { ...damaged, key, lostRecords });
        expect(told(1), `${language} ${key}`).toContain(texts.t("jobFileLostOne"));
        for (const many of [0, 2, 21])
          expect(told(many), `${language} ${key} ${many}`).toContain(texts.t("jobFileLostEach"));
        expect(told(21), `${language} ${key}`).not.toMatch(/[{}]/);
      }
    }
  });

  it("stays dismissed for the same damage, and shows again for new damage", () => {
    localStorage.clear();
    const first = jobFileNotices({ job_file_damage: [{ code: "JOB_FILE_DAMAGED", file: "/d/jobs.json", lost_records: 1, copy: "/d/a" }] });
    const later = jobFileNotices({ job_file_damage: [{ code: "JOB_FILE_DAMAGED", file: "/d/jobs.json", lost_records: 1, copy: "/d/b" }] });
    expect(damageDismissed(first)).toBe(false);
    dismissDamage(first);
    expect(damageDismissed(first)).toBe(true);
    expect(damageDismissed(later)).toBe(false);
    expect(damageDismissed([])).toBe(false);
  });
});

describe("test form", () => {
  it.each([
    ["m2", { default_model: "m1" }, "m2"],
    ["removed", { default_model: "m2" }, "m2"],
    [null, { default_model: "removed" }, "m1"],
    [null, undefined, "m1"],
  ])("pick %s with status %j selects %s", (pick, status, expected) => {
    expect(testModel(pick, status, models)).toBe(expected);
  });

  it("selects nothing without installed models", () => {
    expect(testModel("m1", { default_model: "m1" }, [])).toBeNull();
  });

  it("sends Hello with 8 tokens for a model test and the prompt with 256 for the form, both naming the console", () => {
    expect(testJobBody("test", "m1", "")).toEqual({
      kind: "test", priority: "interactive", client_metadata: { application: "Tavrin AI Server console" },
      request: { model: "m1", messages: [{ role: "user", content: "Hello" }], max_tokens: 8 },
    });
    expect(testJobBody("inference", "m1", "Bonjour")).toMatchObject({
      client_metadata: { application: "Tavrin AI Server console" }, request: { messages: [{ content: "Bonjour" }], max_tokens: 256 },
    });
  });

  it.each([
    ["queued", "queue.waiting"],
    ["loading", "ui.loading"],
    ["running", "request.running"],
    ["completed", "request.completed"],
    ["failed", "request.failed"],
    ["cancelled", "request.cancelled"],
    ["paused", null],
  ])("job state %s reads %s", (state, key) => {
    expect(jobStateKey(state)).toBe(key);
  });

  it("shows the first choice's content, else the whole result indented", () => {
    expect(answerText({ choices: [{ message: { content: "Hi there" } }] })).toBe("Hi there");
    expect(answerText({ output: 1 })).toBe('{\n  "output": 1\n}');
    expect(answerText(null)).toBeNull();
  });
});

describe("generation reading", () => {
  it.each([
    [12.5, 12.5],
    [0, 0],
    [null, null],
    [-1, null],
    [Number.POSITIVE_INFINITY, null],
    ["12", null],
  ])("%s shows %s", (value, rate) => {
    expect(readingRate(value)).toBe(rate);
  });
});
