import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { dictionaries, languageCodes, makeTexts } from "../src/frame/texts";
import {
  diagnosticLogPath, durationText, explanationKey, failureExplanationKey, failureHelp, jobsOfTab, resultKey, tabCount, type Job,
} from "../src/screens/queue";

const en = makeTexts("en");
const job = (fields: Partial<Job>): Job => ({ id: "j", status: "queued", ...fields });

describe("queue result cell", () => {
  it.each([
    [job({ status: "failed", result_info: { state: "failed", reason: "SERVER_UPDATING" } }), "Processing interrupted for update"],
    [job({ status: "failed", result_info: { state: "failed", reason: "QUEUE_TIMEOUT" } }), "Queue waiting timeout exceeded"],
    [job({ status: "failed", result_info: { state: "failed", reason: "toString" } }), "Processing failed. See the details."],
    [job({ status: "failed", result_info: { state: "failed" } }), "Processing failed. See the details."],
    [job({ status: "cancelled" }), "Availability unknown"],
    [job({ status: "queued" }), "Not ready yet"],
    [job({ status: "completed", result_info: { state: "available" } }), "Available"],
    [job({ status: "cancelled", result_info: { state: "not_produced" } }), "Not produced after cancellation"],
    [job({ status: "completed", result_info: { state: "lost_after_restart" } }), "Unavailable after restart"],
  ])("%j reads %s", (value, text) => {
    expect(en.t(resultKey(value))).toBe(text);
  });

  it.each([
    ["REQUEST_TIMEOUT", "Processing timeout exceeded"],
    ["SERVER_RESTARTED", "Processing interrupted by a restart"],
    ["SERVER_STOPPING", "Processing interrupted by server shutdown"],
    ["RESULT_MEMORY_LIMIT", "Result exceeds available memory"],
    ["ENGINE_PROCESS_NOT_ENDING", "An engine process that was stopped has not ended"],
    ["ENGINE_STALLED", "The engine stopped answering, so the server stopped it. Send the request again: a new engine starts."],
    ["ENGINE_STREAM_INTERRUPTED", "The engine’s answer broke off or could not be read. Send the request again; if it happens again, see the diagnostic log."],
    ["request_timeout", "Processing failed. See the details."],
    [null, "Processing failed. See the details."],
  ])("failure %s is explained as %s", (code, text) => {
    expect(en.t(failureExplanationKey(code))).toBe(text);
  });

  it("explains a job by its failure first, else by its result state", () => {
    expect(en.t(explanationKey(job({ error: "SERVER_STOPPING", result_info: { state: "available" } })))).toBe(
      "Processing interrupted by server shutdown",
    );
    expect(en.t(explanationKey(job({ status: "completed" })))).toBe("Availability unknown");
  });
});

// The codes a job can end with, read off the server's sources of a job's run: where the queue times a
// job out, cancels, stops or restores it, and every step of its engine's start, request and answer.
const jobRunSources = [
  "ai-server/jobs/job_worker.cpp", "ai-server/jobs/jobs.cpp", "ai-core/jobs/job_table.cpp",
  "ai-server/capabilities/capability_refresh.cpp", "ai-core/engine/start_failure.hpp",
  "ai-server/engine/engine_start.cpp", "ai-server/engine/engine_request.cpp", "ai-server/engine/engine_client.cpp",
  "ai-server/engine/engine_stream_reader.cpp", "ai-core/engine/engine_stream.cpp", "ai-core/engine/engine_arguments.cpp",
  "ai-core/engine/engine_refusal.cpp", "ai-core/engine/image_inputs.cpp", "ai-core/inference/input_token_count.cpp",
  "ai-core/inference/engine_stream_parser.cpp",
];
// Upper-case words there that are no job's code: HTTP methods, and prefixes of a text made at run time.
const notJobCodes = new Set(["GET", "POST", "DELETE"]);

function jobEndCodes(): string[] {
  const codes = new Set<string>();
  for (const source of jobRunSources) {
    const text = readFileSync(join(__dirname, "../../..", source), "utf8");
    for (const [, code] of text.matchAll(/"([A-Z][A-Z0-9_]*[A-Z0-9])"/g)) if (!notJobCodes.has(code)) codes.add(code);
  }
  return [...codes].sort();
}

describe("a job's failure codes", () => {
  const codes = jobEndCodes();

  it("are read from the server's sources", () => {
    // The ones this screen was made for, so that a moved source shows as a failure here, not as nothing read.
    for (const code of ["ENGINE_STALLED", "ENGINE_STREAM_INTERRUPTED", "ENGINE_UNAVAILABLE", "QUEUE_TIMEOUT", "SERVER_RESTARTED", "CONTEXT_EXCEEDED"])
      expect(codes).toContain(code);
  });

  it.each(languageCodes)("each has a sentence of its own in %s", (language) => {
    const generic = dictionaries[language]!["ui.queue.error.generic"];
    for (const code of codes) {
      const key = failureExplanationKey(code);
      const text = dictionaries[language]!["ui." + key];
      expect(key, code).not.toBe("queue.error.generic");
      expect(text, `${language}/${code}`).toBeTruthy();
      expect(text, `${language}/${code}`).not.toBe(generic);
    }
  });
});

describe("queue tabs", () => {
  const listed = [...Array(500)].map((_, i) => job({ id: String(i), status: i < 3 ? "running" : "completed" }));

  it("counts from the server's counts, else from the listed jobs", () => {
    expect(tabCount({ data: listed, counts: { active: 3, history: 900 }, truncated: true }, "history")).toBe(900);
    expect(tabCount({ data: listed, counts: { active: 3, history: 900 } }, "active")).toBe(3);
    expect(tabCount({ data: listed }, "history")).toBe(497);
    expect(tabCount(undefined, "active")).toBe(0);
  });

  it("splits finished jobs into the history", () => {
    const jobs = ["queued", "loading", "running", "completed", "failed", "cancelled"].map((status) => job({ id: status, status }));
    expect(jobsOfTab({ data: jobs }, "active").map((j) => j.id)).toEqual(["queued", "loading", "running"]);
    expect(jobsOfTab({ data: jobs }, "history").map((j) => j.id)).toEqual(["completed", "failed", "cancelled"]);
  });
});

describe("durations", () => {
  it.each([
    [0, "en", "0 s"],
    [1.23456, "en", "1.23 s"],
    [1.5, "de", "1,5 s"],
    [null, "en", null],
    [undefined, "en", null],
  ])("%s in %s reads %s", (seconds, language, text) => {
    expect(durationText(seconds, language)).toBe(text);
  });
});

describe("the diagnostic log the help names", () => {
  it.each([
    ["/var/lib/Tavrin/AI-Server", "/var/lib/Tavrin/AI-Server/diagnostics/server.jsonl"],
    ["/srv/data/", "/srv/data/diagnostics/server.jsonl"],
    ["C:\\ProgramData\\Tavrin\\AI-Server", "C:\\ProgramData\\Tavrin\\AI-Server\\diagnostics\\server.jsonl"],
    // Before the data folder is known: where it lies inside it.
    [null, "diagnostics/server.jsonl"],
  ])("under %j", (root, path) => expect(diagnosticLogPath(root)).toBe(path));
});

describe("the advice on an engine that did not start", () => {
  const general = { key: "queue.engineStartHelp", values: {} };
  it.each([
    ["a missing library",
      "build: 6393\n/opt/e/llama-server: error while loading shared libraries: libcuda.so.1: cannot open shared object file: No such file or directory",
      { key: "queue.engineStartLibrary", values: { library: "libcuda.so.1" } }],
    ["an unknown argument, the usage after it", "error: invalid argument: --log-colors\nusage: llama-server [options]",
      { key: "queue.engineStartArgument", values: { option: "--log-colors" } }],
    // An engine older than the server takes --log-colors without a value, and the value is left over.
    ["a value after a switch, as too old an engine says", "error: invalid argument: off\nusage: llama-server [options]",
      { key: "queue.engineStartValue", values: { value: "off" } }],
    // A build copied from a newer system: the loader names the symbol version its library lacks.
    ["a C library too old for the build",
      "/opt/e/llama-server: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.38' not found (required by /opt/e/llama-server)",
      { key: "queue.engineStartSystemLibrary", values: { symbol: "GLIBC_2.38", library: "libc.so.6" } }],
    ["a C++ library too old for the build",
      "/opt/e/llama-server: /lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.32' not found (required by /opt/e/llama-server)",
      { key: "queue.engineStartSystemLibrary", values: { symbol: "GLIBCXX_3.4.32", library: "libstdc++.so.6" } }],
    ["a model it cannot load",
      "llama_model_load: error loading model: tensor 'blk.0' data is not within the file bounds\nmain: exiting due to model loading error",
      { key: "queue.engineStartModel", values: {} }],
    // The last line that names a cause decides.
    ["two causes", "error: libfoo.so: cannot open shared object file\nfailed to load model", { key: "queue.engineStartModel", values: {} }],
    ["another fault", "GGML_ASSERT(ctx) failed\nAborted", general],
    ["nothing printed", null, general],
  ])("%s", (_, output, advice) => expect(failureHelp("ENGINE_START_FAILED", output)).toEqual(advice));

  it("gives none for another failure, the general one for a start that timed out", () => {
    expect(failureHelp("QUEUE_FULL", "error while loading shared libraries: libx.so")).toBeNull();
    expect(failureHelp("ENGINE_START_TIMEOUT", "")).toEqual(general);
  });
});
