// An engine that cannot start, as the unchanged client meets it with its
// default retries: every call fails with the engine's code, each retry waits
// as long as Retry-After says, and the engine is started at most once per
// hold, not once for every attempt.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import OpenAI from 'openai';
import { startServer } from './server.js';

const holdMs = 2000;
const server = await startServer({
  scenario: { exit_at_start_status: 1, log_lines: ['error: libfoo.so.1: cannot open shared object file'] },
  testEnv: { TAVRIN_TEST_ENGINE_START_HOLD_MS: String(holdMs) },
});
after(() => server.stop());

function engineStarts() {
  const file = path.join(server.engineDir, 'runtime', 'standin-record.jsonl');
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .filter((line) => JSON.parse(line).record === 'start').length;
}

test('three calls with the default retries start a failing engine once per hold', async () => {
  const client = new OpenAI({ apiKey: server.key, baseURL: server.baseURL });
  assert.equal(client.maxRetries, 2);
  const began = Date.now();
  const failures = await Promise.all(
    [1, 2, 3].map(() =>
      client.chat.completions.create({ model: 'm1', messages: [{ role: 'user', content: 'hi' }] }).then(
        () => null,
        (error) => error,
      ),
    ),
  );
  const elapsed = Date.now() - began;
  for (const failure of failures) {
    assert.ok(failure instanceof OpenAI.InternalServerError, String(failure));
    assert.equal(failure.status, 503);
    assert.equal(failure.code, 'ENGINE_START_FAILED');
    const seconds = Number(failure.headers.get('retry-after'));
    assert.ok(seconds >= 1 && seconds <= holdMs / 1000, `Retry-After ${seconds}`);
  }
  // Two waits of at least a second each before the last attempts.
  assert.ok(elapsed >= 2000, `${elapsed} ms`);
  // Each start after the first waited out a whole hold since the one before.
  const starts = engineStarts();
  assert.ok(starts >= 1 && starts <= 1 + Math.floor(elapsed / holdMs), `${starts} starts in ${elapsed} ms`);
});
