import { describe, expect, it } from "vitest";
import {
  answerText, healthKey, installedModels, jobFileNotices, jobStateKey, readingRate, residentName, testJobBody, testModel,
} from "../src/screens/overview";
import { makeTexts } from "../src/frame/texts";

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
    expect(en.t(notices[0]!.key, { file: notices[0]!.file, count: en.number(13), copy: notices[0]!.copy! })).toBe(
      "The job records file /d/jobs.json was damaged: 13 job records were lost. The file as it was found is kept at " +
        "/d/jobs.json.damaged-20250314T101500Z.",
    );
    const de = makeTexts("de");
    expect(de.t(notices[1]!.key, { file: notices[1]!.file, count: de.number(200), copy: "" })).toBe(
      "Die Datei der Auftragsdatensätze /d/jobs.journal.4 fehlte: 200 Auftragsdatensätze gingen verloren.",
    );
    expect(jobFileNotices({})).toEqual([]);
    expect(jobFileNotices(undefined)).toEqual([]);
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
