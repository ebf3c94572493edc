// Runs the built server as the OpenAI client's users meet it: a fresh data
// directory laid out by tavrin-server-fixture (the stand-in engine, the named
// models, client keys required, one new inference key), the server on a free
// loopback port, and the unchanged `openai` client pointed at it.
//
// A further test is one file `<name>.test.js` beside this one:
//
//   import { test, after } from 'node:test';
//   import { startServer } from './server.js';
//
//   const server = await startServer({ models: ['m1'], scenario: { ... } });
//   after(() => server.stop());
//   test('...', async () => { const answer = await server.client.chat.completions.create({ ... }); });
//
// `scenario` is written as the stand-in engine's scenario file before the
// server starts; `server.writeScenario(value)` replaces it later (the engine
// reads it when it starts). `gpuRuntimes` gives the stand-in engine its CUDA
// and Vulkan libraries, so those backends count as available. `capabilities`
// are listed by every model's offer (vision, tools, ...).
// `ownModels` ([{ id, capabilities }]) are laid out by scripts/add-model.sh,
// as a user adds a model of their own, from a GGUF header made here and the
// stand-in engine; the scenario then goes to the engine the script chose.
// `server.baseURL` and `server.key` serve raw requests, e.g. to compare a
// stream's exact bytes with `fetch`. `testEnv` runs the test build of the
// server instead, with those TAVRIN_TEST_* variables. `realEngine`, a test
// model's file name ('tiny-eos.gguf', 'tiny-tools.gguf'), lays the
// `ownModels` out on the real llama-server (see realEngine) with that model
// of the build's; a test of what the product assumes of the engine runs
// against both.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import OpenAI from 'openai';
import { freePort } from '../free-port.mjs';

// Guards against a server that never starts; not a measure of speed.
const startLimitMs = 120_000;
const stopLimitMs = 60_000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

// The stand-in as a tools engine that behaves as llama-server does: its
// calls have empty ids, and it refuses (500) a tool without a description
// or an assistant's calls without their content. Options for startServer.
export const llamaLikeToolEngine = Object.freeze({
  models: ['m1'],
  capabilities: ['tools'],
  scenario: {
    tool_call: { id: '', arguments: '{"city":"Paris"}' },
    answer: 'Sunny in Paris.',
    tool_description_status: 500,
    content_required_status: 500,
  },
});

// No test reaches the internet: the public catalog's sources are a closed
// port on this machine unless the test names its fakes.
export const offlineSources = { HF_ENDPOINT: 'http://127.0.0.1:9', TAVRIN_ENGINE_RELEASES_URL: 'http://127.0.0.1:9', HF_TOKEN: '' };

// Starts the server and waits for its ready line; null when it ended first
// (the port may have been taken in the meantime).
async function launch(binary, dataDir, port, env) {
  const child = spawn(binary, ['--data-dir', dataDir, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...offlineSources, ...env },
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (line === `SERVER_READY port=${port} transport=http`) resolve(true);
    });
  });
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), startLimitMs);
  });
  const outcome = await Promise.race([ready, exited, limit]);
  clearTimeout(timer);
  if (outcome === true) return { child, exited, stderr: () => stderr };
  if (outcome === 'timeout') {
    child.kill('SIGKILL');
    await exited;
    throw new Error(`the server did not become ready: ${stderr}`);
  }
  if (!stderr.includes('PORT_UNAVAILABLE')) {
    throw new Error(`the server stopped before it was ready (${JSON.stringify(outcome)}): ${stderr}`);
  }
  return null;
}

// A GGUF header of a llama model trained with a context of 4096.
function ggufHeader() {
  const text = (value) => {
    const bytes = Buffer.from(value);
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(bytes.length));
    return Buffer.concat([length, bytes]);
  };
  const u32 = (value) => {
    const bytes = Buffer.alloc(4);
    bytes.writeUInt32LE(value);
    return bytes;
  };
  const counts = Buffer.alloc(16);
  counts.writeBigUInt64LE(2n, 8);
  return Buffer.concat([
    Buffer.from('GGUF'), u32(3), counts,
    text('general.architecture'), u32(8), text('llama'),
    text('llama.context_length'), u32(4), u32(4096),
  ]);
}

const checkout = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..');

let realEngineFound;

// The real engine's folder ({ folder }), as scripts/real-engine.sh names it
// (TAVRIN_REAL_ENGINE_DIR, else the one it keeps in the machine's cache), or
// the sentence that says how to provide one ({ missing }).
export function realEngine() {
  if (!realEngineFound) {
    try {
      const script = path.join(checkout, 'scripts', 'real-engine.sh');
      const folder = execFileSync('/bin/bash', [script, '--where'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      realEngineFound = { folder: folder.trim() };
    } catch (error) {
      realEngineFound = { missing: String(error.stderr ?? error).trim() };
    }
  }
  return realEngineFound;
}

// The real llama-server as the server starts an engine, written by its
// folder's own script, and the build's test model `model`.
function layRealEngine(dataDir, model) {
  const { folder, missing } = realEngine();
  if (!folder) throw new Error(missing);
  const launcher = path.join(dataDir, 'real-engine');
  execFileSync(path.join(folder, 'make-engine.sh'), [launcher]);
  return { executable: path.join(launcher, 'llama-server'), weights: path.join(required('TAVRIN_TEST_MODELS'), model) };
}

// The real engine on one thread: as fast for the tiny model, and kind to a
// loaded machine, where every thread of a wider engine waits for the slowest.
async function runOnOneThread(baseURL, ids) {
  for (const id of ids) {
    const url = `${baseURL.replace(/\/v1$/, '')}/api/v1/models/${id}/profile`;
    const { profile } = await (await fetch(url)).json();
    const saved = await fetch(url, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ...profile, threads: 1 }),
    });
    if (saved.status !== 200) throw new Error(`the profile of ${id} was not saved: ${await saved.text()}`);
  }
}

// Each model added by the script, on the stand-in (weights of a header made
// here) or on the real engine; the engine it runs on.
function addOwnModels(dataDir, ownModels, standin, binary, real) {
  const script = path.join(checkout, 'scripts', 'add-model.sh');
  mkdirSync(path.join(dataDir, 'models'), { recursive: true });
  let engine = null;
  for (const { id, capabilities } of ownModels) {
    const weights = real ? real.weights : path.join(dataDir, `${id}.gguf`);
    if (!real) writeFileSync(weights, ggufHeader());
    const args = [script, '--data-dir', dataDir, '--engine', real ? real.executable : standin, '--model', weights, '--id', id];
    if (capabilities) args.push('--capabilities', capabilities.join(','));
    const said = execFileSync('/bin/bash', args, { encoding: 'utf8', env: { ...process.env, TAVRIN_AI_SERVER: binary } });
    if (!real) rmSync(weights);
    engine = /on (?:the new engine|the engine) (\S+?)[ .]/.exec(said)[1];
  }
  return engine;
}

export async function startServer({ models = ['m1'], ownModels = [], realEngine: real = false, scenario, gpuRuntimes = false, capabilities = [], testEnv } = {}) {
  const binary = required(testEnv ? 'TAVRIN_TEST_SERVER_BINARY' : 'TAVRIN_SERVER_BINARY');
  const standin = required('TAVRIN_STANDIN_ENGINE');
  const fixture = required('TAVRIN_SERVER_FIXTURE');
  const dataDir = mkdtempSync(path.join(tmpdir(), 'tavrin-openai-client-'));
  let engineDir = path.join(dataDir, 'engines', 'standin');
  const writeScenario = (value) => writeFileSync(path.join(engineDir, 'runtime', 'standin-scenario.json'), JSON.stringify(value));
  try {
    const args = ['--data-dir', dataDir, '--engine', standin, ...models.flatMap((id) => ['--model', id])];
    if (gpuRuntimes) args.push('--gpu-runtimes', 'yes');
    for (const capability of capabilities) args.push('--capability', capability);
    const key = execFileSync(fixture, args, { encoding: 'utf8' }).trim();
    if (ownModels.length > 0) {
      const laid = addOwnModels(dataDir, ownModels, standin, binary, real ? layRealEngine(dataDir, real) : null);
      engineDir = path.join(dataDir, 'engines', laid);
    }
    if (scenario !== undefined) writeScenario(scenario);
    let running = null;
    let port = 0;
    for (let attempt = 0; attempt < 3 && !running; ++attempt) {
      port = await freePort();
      running = await launch(binary, dataDir, port, testEnv ?? {});
    }
    if (!running) throw new Error('no free port could be bound');
    const baseURL = `http://127.0.0.1:${port}/v1`;
    const client = new OpenAI({ apiKey: key, baseURL, maxRetries: 0, timeout: startLimitMs });
    const stop = async () => {
      const timer = setTimeout(() => running.child.kill('SIGKILL'), stopLimitMs);
      running.child.kill('SIGTERM');
      await running.exited;
      clearTimeout(timer);
      rmSync(dataDir, { recursive: true, force: true });
    };
    if (real) {
      try {
        await runOnOneThread(baseURL, ownModels.map(({ id }) => id));
      } catch (error) {
        await stop();
        throw error;
      }
    }
    return { client, baseURL, key, dataDir, engineDir, writeScenario, stderr: running.stderr, stop };
  } catch (error) {
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
}
