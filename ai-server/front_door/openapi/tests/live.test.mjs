// The built server's answers against the document: a run of the test server
// with the stand-in engine, the fake catalog service and the stand-in updater
// over a prepared data folder, shared by every case, once on plain HTTP and
// once with HTTPS on, where the cases speak HTTPS and every operation is also
// asked on the plain port. Each JSON answer is checked with ajv against the
// schema the document gives for its operation and status; each request
// schema that refuses unknown members is matched by a server that refuses one.
//
//   TAVRIN_OPENAPI_DOCUMENT=… TAVRIN_TEST_SERVER_BINARY=… TAVRIN_SERVER_FIXTURE=… TAVRIN_STANDIN_ENGINE=… \
//   TAVRIN_FAKE_CATALOG=… TAVRIN_UPDATE_STANDIN=… node --test tests/live.test.mjs
import { spawn } from "node:child_process";
import { request as httpsRequest } from "node:https";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { freePort, makeCertificates, startServer } from "../../../web-console/tests/browser/support.mjs";
import { operations, readDocument, schemaCompiler } from "./schemas.mjs";

const needed = [
  "TAVRIN_OPENAPI_DOCUMENT",
  "TAVRIN_TEST_SERVER_BINARY",
  "TAVRIN_SERVER_FIXTURE",
  "TAVRIN_STANDIN_ENGINE",
  "TAVRIN_FAKE_CATALOG",
  "TAVRIN_UPDATE_STANDIN",
];
const missing = needed.filter((name) => !process.env[name]);
const password = "correct horse battery";
// One generous limit for the whole run, far inside ctest's.
const deadline = Date.now() + 400000;

// A helper process that prints what the server needs, then serves until its input ends.
async function startHelper(command, args, readEnv) {
  const folder = mkdtempSync(join(tmpdir(), "tavrin-openapi-helper-"));
  const child = spawn(command, [...args(folder)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const env = await new Promise((resolve, reject) => {
    const seen = [];
    lines.on("line", (line) => {
      seen.push(line);
      const found = readEnv(seen);
      if (found) resolve(found);
    });
    child.on("exit", (code) => reject(new Error(`${command} exited ${code}`)));
  });
  return {
    env,
    async stop(farewell = "") {
      child.stdin.end(farewell);
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const startCatalog = () =>
  startHelper(process.env.TAVRIN_FAKE_CATALOG, (folder) => ["--folder", folder], (seen) =>
    seen.includes("CATALOG_READY")
      ? Object.fromEntries(seen.filter((l) => l.startsWith("TAVRIN_TEST_")).map((l) => l.split(/=(.*)/s).slice(0, 2)))
      : null,
  );

const startUpdater = () =>
  startHelper(process.env.TAVRIN_UPDATE_STANDIN, (folder) => [folder, "1.0.5", "Démarrage plus rapide.", "1048576"], (seen) =>
    JSON.parse(seen[0]),
  );

// Both helpers' peers at once: one file of both roots, both host mappings.
function joinedEnv(catalog, updater, folder) {
  const roots = join(folder, "roots.pem");
  writeFileSync(roots, readFileSync(catalog.TAVRIN_TEST_CA_FILE, "utf8") + readFileSync(updater.TAVRIN_TEST_CA_FILE, "utf8"));
  return {
    ...catalog,
    ...updater,
    TAVRIN_TEST_CA_FILE: roots,
    TAVRIN_TEST_CONNECT_TO: `${catalog.TAVRIN_TEST_CONNECT_TO},${updater.TAVRIN_TEST_CONNECT_TO}`,
  };
}

// The first file of that name under a folder that `accept` takes.
function findFile(folder, name, accept = () => true) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isFile() && entry.name === name && accept(path)) return path;
    const inner = entry.isDirectory() && findFile(path, name, accept);
    if (inner) return inner;
  }
  return undefined;
}

// The object with this id anywhere in an answer.
function findById(value, id) {
  if (Array.isArray(value)) return value.map((item) => findById(item, id)).find(Boolean);
  if (!value || typeof value !== "object") return undefined;
  if (value.id === id) return value;
  return Object.values(value).map((inner) => findById(inner, id)).find(Boolean);
}

// The test server on a folder the fixture lays out: model m1 on the stand-in
// engine, whose GPU runtimes make its CUDA backend available, and a client key.
function startTestServer(env) {
  return startServer({ models: ["m1"], fixture: ["--gpu-runtimes", "yes"], env, readyMs: 120000 });
}

const domain = "d.example.test";

// fetch's answer, over HTTPS to the test domain on this machine with the
// test's own root: what fetch cannot be told.
function fetchOverTls(root) {
  const ca = readFileSync(root);
  return async (url, { method = "GET", headers = {}, body } = {}) => {
    const sent = { ...headers };
    let bytes = body;
    if (body instanceof FormData) {
      const encoded = new Response(body);
      sent["content-type"] = encoded.headers.get("content-type");
      bytes = Buffer.from(await encoded.arrayBuffer());
    }
    // Framed as fetch frames it: node would send a DELETE's body unframed.
    if (bytes !== undefined) sent["content-length"] = Buffer.byteLength(bytes);
    const target = new URL(url);
    return new Promise((resolve, reject) => {
      const options = {
        host: "127.0.0.1",
        port: target.port,
        path: target.pathname + target.search,
        method,
        servername: target.hostname,
        ca,
        headers: { host: target.host, ...sent },
      };
      const exchange = httpsRequest(options, (answer) => {
        const chunks = [];
        answer.on("data", (chunk) => chunks.push(chunk));
        answer.on("error", reject);
        answer.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          const fields = Object.entries(answer.headers).flatMap(([name, value]) => [value].flat().map((v) => [name, v]));
          resolve({ status: answer.statusCode, headers: new Headers(fields), text: async () => text, json: async () => JSON.parse(text) });
        });
      });
      exchange.on("error", reject);
      exchange.end(bytes);
    });
  };
}

// The external-certificate configuration the HTTPS run serves.
const tlsConfig = (certificates, httpsPort) => ({
  mode: "external",
  domain,
  https_port: httpsPort,
  certificate_file: certificates.certificate,
  key_file: certificates.key,
  terms_accepted: false,
  hsts_enabled: true,
  hsts_max_age_seconds: 86400,
});

async function until(what, check) {
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

for (const https of [false, true])
describe(`live answers against the document, ${https ? "HTTPS on" : "plain HTTP"}`, { skip: missing.length > 0 && `${missing.join(", ")} not set` }, () => {
  const { document } = missing.length ? { document: null } : readDocument();
  const compiler = document && schemaCompiler(document);
  const byId = new Map(document ? operations(document).map((entry) => [entry.operation.operationId, entry]) : []);
  const answers = []; // every JSON answer: { id, status, body }
  const validated = new Set(); // "operationId status" of every answer checked
  let catalog;
  let updater;
  let server;
  let scratch;
  let admin; // headers of the signed-in administrator
  let client; // headers of the fixture's inference key
  let certificates; // with HTTPS on
  let origin; // where the cases speak to the server
  let send = fetch; // how

  // One call as a client makes it, recorded for the checks; `plain` asks the plain-HTTP port.
  async function call(id, { path, method, body, headers = {}, raw, plain = false } = {}) {
    const entry = byId.get(id);
    assert.ok(entry, `no operation ${id}`);
    const target = path ?? entry.path;
    const [to, exchange] = plain ? [server.origin, fetch] : [origin, send];
    const response = await exchange(to + target, {
      method: method ?? entry.method,
      headers: {
        origin: to,
        ...(raw === undefined && body !== undefined ? { "content-type": "application/json" } : {}),
        ...headers,
      },
      body: raw ?? (body === undefined ? undefined : JSON.stringify(body)),
    });
    const text = await response.text();
    let parsed;
    if ((response.headers.get("content-type") ?? "").startsWith("application/json")) {
      parsed = JSON.parse(text);
      answers.push({ id, status: response.status, body: parsed, target, retryAfter: response.headers.get("retry-after") });
    }
    return { status: response.status, headers: response.headers, body: parsed, text };
  }

  // The answer validates against the schema of its operation and status.
  function expectValid(id, answer) {
    const { operation } = byId.get(id);
    const documented = operation.responses[String(answer.status)];
    assert.ok(documented, `${id}: status ${answer.status} is not documented: ${answer.text}`);
    const schema = documented.content?.["application/json"]?.schema;
    assert.ok(schema, `${id} ${answer.status}: no JSON schema`);
    const validate = compiler.compile(schema);
    assert.ok(validate(answer.body), `${id} ${answer.status}: ${JSON.stringify(validate.errors, null, 2)}\n${answer.text}`);
    validated.add(`${id} ${answer.status}`);
  }

  async function valid(id, status, options) {
    const answer = await call(id, options);
    assert.equal(answer.status, status, `${id}: ${answer.text}`);
    expectValid(id, answer);
    return answer.body;
  }

  // The operations list, each time checked, until the operation has ended.
  const finished = (operation) => ["completed", "failed", "cancelled"].includes(operation?.status);
  const follow = (id) =>
    until(`operation ${id} to end`, async () => {
      const list = await valid("operations", 200, { headers: admin });
      return finished(findById(list, id)) && list;
    });

  // HTTPS switched on over the plain port, as an administrator does before a password is set.
  async function turnHttpsOn() {
    const httpsPort = await freePort();
    const change = await call("changeTls", { plain: true, body: { enabled: true, config: tlsConfig(certificates, httpsPort) } });
    assert.equal(change.status, 202, change.text);
    origin = `https://${domain}:${httpsPort}`;
    send = fetchOverTls(certificates.root);
    await until("HTTPS to answer", async () => (await send(origin + "/health").catch(() => null))?.status === 200);
    await follow(change.body.id);
  }

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "tavrin-openapi-"));
    [catalog, updater] = await Promise.all([startCatalog(), startUpdater()]);
    const env = joinedEnv(catalog.env, updater.env, scratch);
    if (https) {
      certificates = makeCertificates(domain);
      env.TAVRIN_TEST_TLS_ROOTS_FILE = certificates.root;
    }
    server = await startTestServer(env);
    origin = server.origin;
    client = { authorization: `Bearer ${server.clientKey}` };
    if (https) await turnHttpsOn();
  });
  after(async () => {
    await server?.stop();
    await catalog?.stop();
    await updater?.stop("quit\n");
    certificates?.remove();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("answers the public operations and signs the administrator in", async () => {
    const health = await valid("health", 200);
    assert.equal(health.version, document.info.version);
    const security = await valid("securityStatus", 200);
    await valid("setPassword", 200, { body: { revision: security.revision, enabled: true, username: "admin", password } });
    const login = await valid("login", 200, { body: { username: "admin", password } });
    admin = { authorization: `Bearer ${login.token}`, "x-csrf-token": login.csrf };
    const created = await valid("createClient", 200, {
      headers: admin,
      body: { name: "openapi", scopes: ["inference", "read", "download", "configure", "admin"] },
    });
    await valid("clients", 200, { headers: admin });
    await valid("revokeClient", 200, { headers: admin, method: "DELETE", path: `/api/v1/clients/${created.id}`, body: {} });
  });

  it("runs operations of several kinds and lists them at each step", async () => {
    const plan = await valid("previewInstallation", 200, { headers: admin, body: { offer: "basic-7" } });
    const installing = await valid("install", 202, { headers: admin, body: { offer: "basic-7", plan_token: plan.plan_token } });
    await valid("operations", 200, { headers: admin });
    await follow(installing.id);
    await valid("installed", 200, { headers: admin });
    // A finished operation: whatever the answer, the document describes it.
    await call("cancelOperation", { headers: admin, path: `/api/v1/operations/${installing.id}`, body: {} });

    // Before any engine run leaves its files beside the engine.
    const storage = await valid("componentStorage", 200, { headers: admin });
    const root = join(scratch, "storage");
    const storagePlan = await valid("previewComponentStorage", 200, { headers: admin, body: { root } });
    const moving = await valid("changeComponentStorage", 202, {
      headers: admin,
      method: "PUT",
      body: { root, revision: storage.revision, plan_token: storagePlan.plan_token, move_existing: true },
    });
    await follow(moving.operation?.id ?? moving.id);
    await valid("componentStorage", 200, { headers: admin });

    // Off on plain HTTP; with HTTPS on, the same configuration applied again.
    if (!https) await valid("changeTls", 200, { headers: admin, method: "PUT", body: { enabled: false } });
    else {
      const config = tlsConfig(certificates, Number(new URL(origin).port));
      const applying = await valid("changeTls", 202, { headers: admin, method: "PUT", body: { enabled: true, config } });
      await follow(applying.id);
    }
  });

  it("answers every documented GET with a body its schema takes", async () => {
    const served = await send(origin + "/api/v1/openapi.json");
    assert.equal(served.headers.get("content-type"), "application/json");
    assert.equal(await served.text(), readDocument().text, "the server answers the built document");
    const reads = [
      ["status", {}],
      ["capabilities", { headers: client }],
      ["inferenceModels", { headers: client }],
      ["inferenceModels", { headers: client, path: "/api/v1/inference/models?model=m1&context_window=4096" }],
      ["hardware", {}],
      ["backendAvailability", { path: "/api/v1/models/m1/backends" }],
      ["backendAvailability", { path: "/api/v1/models/m1/backends?engine=standin" }],
      ["generation", {}],
      ["settings", {}],
      ["componentStorage", {}],
      ["clients", {}],
      ["installed", {}],
      ["profile", { path: "/api/v1/models/m1/profile" }],
      ["catalog", {}],
      ["operations", {}],
      ["resourceHistory", {}],
      ["jobs", {}],
      ["openaiModels", { headers: client }],
      ["releases", {}],
      ["updateStatus", {}],
    ];
    for (const [id, options] of reads) await valid(id, 200, { headers: admin, ...options });
  });

  it("takes the settings it answers back, and previews an installation", async () => {
    const settings = await valid("settings", 200, { headers: admin });
    await valid("saveSettings", 200, { headers: admin, method: "PUT", body: settings });
    const catalogAnswer = await valid("refreshCatalog", 200, { headers: admin, body: {} });
    assert.ok(catalogAnswer);
    await valid("previewInstallation", 200, { headers: admin, body: { offer: "basic-7" } });
    const { profile } = await valid("profile", 200, { headers: admin, path: "/api/v1/models/m1/profile" });
    const saved = await valid("saveProfile", 200, { headers: admin, method: "PUT", path: "/api/v1/models/m1/profile", body: profile });
    await valid("serverFolders", 200, { headers: admin, body: { path: scratch } });
    await valid("createServerFolder", 200, { headers: admin, body: { parent: scratch, name: "dossier" } });
    await valid("networkDiagnostics", 200, { headers: admin, body: {} });
    await valid("removeComponent", 200, { headers: admin, method: "DELETE", path: "/api/v1/installed/basic-7", body: {} });
    const calibrating = await valid("calibrateGpuLayers", 202, {
      headers: admin,
      path: "/api/v1/models/m1/calibration",
      body: { profile: saved.profile, backend: "cuda" },
    });
    const calibrated = findById(await follow(calibrating.id), calibrating.id);
    assert.equal(calibrated.status, "completed", JSON.stringify(calibrated));
    assert.equal(calibrated.kind, "calibration");
  });

  it("follows jobs through their states: queued, loading or running, completed, cancelled and failed", async () => {
    const seen = new Set();
    const listJobs = async () => {
      const list = await valid("jobs", 200, { headers: admin });
      for (const job of list.data) seen.add(job.status);
      return list;
    };
    const submission = (text) => ({
      request: { model: "m1", messages: [{ role: "user", content: text }], max_tokens: 16 },
    });
    // The engine is not loaded yet: the first job waits for it, the others behind it. Its answers
    // take a second each, so that the third is still queued when it is cancelled, however slow
    // this client is.
    const standin = findFile(join(scratch, "storage"), "llama-server", (path) => path.includes("/standin/"));
    const scenario = join(dirname(standin), "standin-scenario.json");
    writeFileSync(scenario, JSON.stringify({ chunks: 10, chunk_interval_ms: 100 }));
    await valid("unload", 200, { headers: admin, body: {} });
    const first = await valid("submitJob", 202, { headers: client, body: submission("Bonjour") });
    const second = await valid("submitJob", 202, { headers: client, body: submission("Encore") });
    const third = await valid("submitJob", 202, { headers: client, body: submission("Annulé") });
    await listJobs();
    await valid("cancelJob", 200, { headers: client, method: "DELETE", path: `/api/v1/jobs/${third.id}`, body: {} });
    await until("the first two jobs to end", async () => {
      const { data } = await listJobs();
      return [first, second].every(({ id }) => data.find((job) => job.id === id)?.status === "completed");
    });
    for (const job of [first, second, third])
      await valid("job", 200, { headers: client, path: `/api/v1/jobs/${job.id}` });
    const events = await call("jobEvents", { headers: client, path: `/api/v1/jobs/${first.id}/events` });
    assert.equal(events.status, 200);
    assert.match(events.headers.get("content-type"), /^text\/event-stream/);
    // An engine that fails every answer, for one job: the job fails.
    writeFileSync(scenario, JSON.stringify({ status: { "/v1/chat/completions": 500 } }));
    await valid("unload", 200, { headers: admin, body: {} });
    const failing = await valid("submitJob", 202, { headers: client, body: submission("Échec") });
    await until("the failing job to end", async () => {
      const { data } = await listJobs();
      return data.find((job) => job.id === failing.id)?.status === "failed";
    });
    await valid("job", 200, { headers: client, path: `/api/v1/jobs/${failing.id}` });
    rmSync(scenario);
    await valid("unload", 200, { headers: admin, body: {} });
    for (const status of ["queued", "completed", "cancelled", "failed"]) assert.ok(seen.has(status), `no ${status} job among ${[...seen]}`);
    assert.ok(seen.has("loading") || seen.has("running"), `no job at work among ${[...seen]}`);
  });

  it("answers the inference API: a response, its token count and a file", async () => {
    const input = [{ role: "user", content: "Bonjour" }];
    const response = await call("createResponse", { headers: client, body: { model: "m1", input, store: false } });
    assert.equal(response.status, 200, response.text);
    expectValid("createResponse", response);
    const declared = byId.get("createResponse").operation.responses["200"].headers;
    for (const name of Object.keys(declared)) assert.ok(response.headers.get(name), `no ${name} header`);
    assert.match(response.headers.get("x-tavrin-model-fingerprint"), /^[a-f0-9]{64}$/);
    // The streamed forms answer the media type the document names beside
    // JSON, each frame's data a record of the schema for it.
    for (const [id, body, frame] of [
      ["createResponse", { model: "m1", input, store: false, stream: true }, "ResponseStreamEvent"],
      ["chatCompletions", { model: "m1", messages: input, stream: true }, "CompletionChunk"],
    ]) {
      const streamed = await call(id, { headers: client, body });
      assert.equal(streamed.status, 200, streamed.text);
      assert.match(streamed.headers.get("content-type"), /^text\/event-stream/, id);
      assert.ok(byId.get(id).operation.responses["200"].content["text/event-stream"], id);
      const frames = [...streamed.text.matchAll(/^data: (.*)$/gm)].map(([, data]) => data).filter((data) => data !== "[DONE]");
      assert.ok(frames.length > 1, `${id}: ${streamed.text}`);
      const validate = compiler.compile({ $ref: `#/components/schemas/${frame}` });
      for (const data of frames) assert.ok(validate(JSON.parse(data)), `${id} frame: ${JSON.stringify(validate.errors)}\n${data}`);
    }
    await valid("chatCompletions", 200, { headers: client, body: { model: "m1", messages: input } });
    await valid("countResponseInputTokens", 200, { headers: client, body: { model: "m1", input } });
    const form = new FormData();
    form.append("purpose", "user_data");
    form.append("file", new Blob(["Du texte à lire.\n"], { type: "text/plain" }), "notes.txt");
    const uploaded = await send(origin + "/v1/files", { method: "POST", headers: client, body: form });
    const file = await uploaded.json();
    answers.push({ id: "createOpenAIFile", status: uploaded.status, body: file });
    assert.equal(uploaded.status, 200, JSON.stringify(file));
    expectValid("createOpenAIFile", { status: 200, body: file, text: JSON.stringify(file) });
    await valid("retrieveOpenAIFile", 200, { headers: client, path: `/v1/files/${file.id}` });
    await valid("deleteOpenAIFile", 200, { headers: client, method: "DELETE", path: `/v1/files/${file.id}` });
  });

  // A full queue tells when room can come: a job refused for memory beside
  // one at work keeps its turn, to be taken a second later; a job past the
  // queue's count comes again after what the last jobs took to run.
  it("refuses a full queue with Retry-After where the document lists it", async () => {
    const settings = await valid("settings", 200, { headers: admin });
    const standin = findFile(join(scratch, "storage"), "llama-server", (path) => path.includes("/standin/"));
    const scenario = join(dirname(standin), "standin-scenario.json");
    writeFileSync(scenario, JSON.stringify({ chunks: 20, chunk_interval_ms: 1000 }));
    await valid("unload", 200, { headers: admin, body: {} });
    // A prompt of 200 KiB: each such job's estimate lies between 200 and 220 KiB.
    const text = "x".repeat(200 * 1024);
    const messages = [{ role: "user", content: text }];
    const submissions = {
      submitJob: { request: { model: "m1", messages } },
      chatCompletions: { model: "m1", messages },
      createResponse: { model: "m1", input: text, store: false },
      countResponseInputTokens: { model: "m1", input: text },
    };
    let current = settings;
    const save = async (change) => {
      current = (await valid("saveSettings", 200, { headers: admin, method: "PUT", body: { ...current, ...change } })).settings;
    };
    const refusals = async (change) => {
      await save(change);
      const found = {};
      for (const [id, body] of Object.entries(submissions)) {
        const answer = await call(id, { headers: client, body });
        assert.equal(answer.status, 429, `${id}: ${answer.text}`);
        assert.equal(answer.body.error.code, "QUEUE_FULL", id);
        expectValid(id, answer);
        found[id] = answer.headers.get("retry-after");
      }
      return found;
    };
    // A small job at work for 20 s, and a large one queued behind it.
    const running = await valid("submitJob", 202, {
      headers: client,
      body: { request: { model: "m1", messages: [{ role: "user", content: "Attends" }] } },
    });
    const queued = await valid("submitJob", 202, { headers: client, body: submissions.submitJob });
    // Room for one such job alone (the table's base, a record and five times its estimate), not for two.
    const memory = await refusals({ max_memory_bytes: 25165824 + 4096 + 5 * 230 * 1024 });
    const counted = await refusals({ max_queue: 1, max_per_client: 1 });
    // Refused for memory beside work in progress: a second to wait, or two
    // where the caller asked again before the time it was told (the four
    // submissions come from one caller at once) and so lost its turn.
    for (const id of Object.keys(submissions)) {
      const listed = byId.get(id).operation.responses["429"].headers ?? {};
      assert.ok(listed["Retry-After"], `${id}: the document lists Retry-After on 429`);
      assert.match(memory[id] ?? "", /^[12]$/, `${id}: refused for memory beside work in progress`);
      assert.match(counted[id] ?? "", /^[1-9][0-9]?$/, `${id}: refused for the queue's count`);
    }
    for (const job of [running, queued])
      await call("cancelJob", { headers: client, method: "DELETE", path: `/api/v1/jobs/${job.id}`, body: {} });
    await until("both jobs to end", async () => {
      const { data } = await valid("jobs", 200, { headers: admin });
      return [running, queued].every(({ id }) => ["cancelled", "completed", "failed"].includes(data.find((job) => job.id === id)?.status));
    });
    const { max_memory_bytes, max_queue, max_per_client } = settings;
    await save({ max_memory_bytes, max_queue, max_per_client });
    rmSync(scenario);
    await valid("unload", 200, { headers: admin, body: {} });
  });

  // Last of the changes: a pending update holds off storage changes until the updater lets it go.
  it("requests an update and cancels it", async () => {
    const update = await valid("requestUpdate", 200, { headers: admin, body: { offer: "1.0.5" } });
    await valid("updateStatus", 200, { headers: admin });
    await valid("operations", 200, { headers: admin });
    await valid("cancelUpdate", 200, { headers: admin, method: "DELETE", path: `/api/v1/updates/${update.transaction}`, body: {} });
    await valid("updateStatus", 200, { headers: admin });
    await valid("operations", 200, { headers: admin });
  });

  // A body each operation takes, to which the test adds one member.
  const acceptedBodies = (settings, profile) => ({
    saveSettings: settings,
    changeComponentStorage: { root: join(scratch, "storage"), revision: 1, plan_token: "plan" },
    previewComponentStorage: { root: join(scratch, "storage") },
    login: { username: "admin", password },
    setPassword: { revision: 1, enabled: true, username: "admin", password },
    createClient: { name: "extra", scopes: ["read"] },
    saveProfile: profile,
    calibrateGpuLayers: { profile, backend: "cuda" },
    previewInstallation: { offer: "basic-7" },
    install: { offer: "basic-7" },
    changeTls: { enabled: false },
    serverFolders: { path: scratch },
    createServerFolder: { parent: scratch, name: "folder" },
    networkDiagnostics: {},
    firewallPlan: { diagnostic: {}, configuration_id: "configuration", checked_at: 0, profiles: ["Private"] },
    submitJob: { request: { model: "m1", messages: [{ role: "user", content: "Bonjour" }] } },
    countResponseInputTokens: { model: "m1", input: "Bonjour" },
    createResponse: { model: "m1", input: "Bonjour", store: false },
    chatCompletions: { model: "m1", messages: [{ role: "user", content: "Bonjour" }] },
    requestUpdate: { offer: "1.0.5" },
  });

  it("refuses one unknown member wherever a request schema admits none", async () => {
    const settings = await valid("settings", 200, { headers: admin });
    const profile = (await valid("profile", 200, { headers: admin, path: "/api/v1/models/m1/profile" })).profile;
    const bodies = acceptedBodies(settings, profile);
    const paths = { saveProfile: "/api/v1/models/m1/profile", calibrateGpuLayers: "/api/v1/models/m1/calibration" };
    const refusing = [];
    for (const { operation } of operations(document)) {
      const media = operation.requestBody?.content["application/json"];
      if (!media || !operation.requestBody.required) continue;
      const schema = media.schema.$ref ? document.components.schemas[media.schema.$ref.split("/").pop()] : media.schema;
      if (schema.additionalProperties !== false) continue;
      const id = operation.operationId;
      refusing.push(id);
      assert.ok(bodies[id], `${id}: no accepted body to extend`);
      assert.ok(compiler.compile(media.schema)(bodies[id]), `${id}: the base body does not match its own schema`);
      const answer = await call(id, { headers: { ...admin }, path: paths[id], body: { ...bodies[id], zz_unknown: 1 } });
      assert.ok([400, 422].includes(answer.status), `${id}: ${answer.status} ${answer.text}`);
    }
    const upload = document.components.schemas[
      byId.get("createOpenAIFile").operation.requestBody.content["multipart/form-data"].schema.$ref.split("/").pop()
    ];
    if (upload.additionalProperties === false) {
      const form = new FormData();
      form.append("purpose", "user_data");
      form.append("zz_unknown", "1");
      form.append("file", new Blob(["Texte.\n"], { type: "text/plain" }), "notes.txt");
      const refused = await send(origin + "/v1/files", { method: "POST", headers: client, body: form });
      answers.push({ id: "createOpenAIFile", status: refused.status, body: await refused.json() });
      assert.ok([400, 422].includes(refused.status), `createOpenAIFile: ${refused.status}`);
    }
  });

  // The media type guards against cross-site requests, body or none, as the document says.
  it("takes each operation whose body is optional without one, asked with the JSON media type and without it", async () => {
    const optional = operations(document).filter(({ operation }) => operation.requestBody?.required === false);
    assert.ok(optional.length > 0);
    for (const { path, operation } of optional) {
      const id = operation.operationId;
      assert.match(operation.requestBody.description, /Content-Type: application\/json/, id);
      // Nothing of the test's own is named; logout is asked with no session to end.
      const options = { path: path.replaceAll("{id}", "no-such-id"), headers: id === "logout" ? {} : admin };
      const typed = await call(id, { ...options, headers: { ...options.headers, "content-type": "application/json" } });
      assert.notEqual(typed.status, 415, `${id}: ${typed.text}`);
      expectValid(id, typed);
      if (typed.status === 202) await follow(typed.body.id);
      const untyped = await call(id, options);
      assert.equal(untyped.status, 415, `${id}: ${untyped.text}`);
      assert.equal(untyped.body.error.code, "JSON_REQUIRED", id);
      expectValid(id, untyped);
    }
  });

  if (https)
    it("answers every operation on the plain port with 426, the canonical address and the protocols to switch to", async () => {
      for (const { path, method, operation } of operations(document)) {
        const id = operation.operationId;
        const answer = await call(id, { plain: true, path: path.replaceAll("{id}", "x"), method: method.toUpperCase() });
        assert.equal(answer.status, 426, `${id}: ${answer.text}`);
        expectValid(id, answer);
        assert.equal(answer.headers.get("location"), origin, id);
        assert.equal(answer.headers.get("upgrade"), "TLS/1.2, HTTP/1.1", id);
        for (const name of Object.keys(operation.responses["426"].headers)) assert.ok(answer.headers.get(name), `${id}: ${name}`);
      }
    });

  it("describes every error body the server gave", async () => {
    await call("job", { headers: client, path: "/api/v1/jobs/no-such-job" });
    await call("clients", {});
    await call("clients", { headers: client });
    await call("createClient", { headers: { ...admin, "content-type": "application/json" }, raw: "{" });
    await call("createClient", { headers: { ...admin, "content-type": "text/plain" }, raw: "{}" });
    await call("health", { method: "DELETE", body: {} });
    await call("setPassword", { headers: admin, method: "PUT", body: { revision: 0, enabled: true, username: "admin", password } });
    const unchecked = operations(document)
      .filter(({ method, operation }) => method === "GET" && operation.operationId !== "jobEvents")
      .map(({ operation }) => operation.operationId)
      .filter((id) => !validated.has(`${id} 200`));
    assert.deepEqual(unchecked, [], "GET operations whose answer was not checked");
    await valid("logout", 200, { headers: admin, body: {} });
    // Every answer recorded on the way, errors included, is one the document describes,
    // with the Retry-After it carried.
    for (const answer of answers) {
      expectValid(answer.id, { ...answer, text: JSON.stringify(answer.body) });
      if (answer.retryAfter == null) continue;
      const listed = byId.get(answer.id).operation.responses[String(answer.status)].headers ?? {};
      assert.ok(listed["Retry-After"], `${answer.id} ${answer.status} carried Retry-After ${answer.retryAfter}`);
    }
    const errors = answers.filter((answer) => answer.status >= 400);
    const statuses = [...new Set(errors.map((answer) => answer.status))].sort();
    for (const status of [400, 401, 403, 404, 405, 409, 415, 422]) assert.ok(statuses.includes(status), `no ${status} among ${statuses}`);
    const validate = compiler.compile({ $ref: "#/components/schemas/Error" });
    for (const status of statuses) {
      const answer = errors.find((candidate) => candidate.status === status);
      assert.ok(validate(answer.body), `${answer.id} ${status}: ${JSON.stringify(validate.errors)} ${JSON.stringify(answer.body)}`);
    }
  });
});
