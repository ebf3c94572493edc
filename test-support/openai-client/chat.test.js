// Chat completions through the unchanged client, and the streamed answer's
// exact bytes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { startServer } from './server.js';

// Engine chunks as the engine writes them, compact, the first naming its
// role; the server forwards each one as it stands.
const chunks = [
  { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 7, model: 'm1',
    choices: [{ index: 0, delta: { role: 'assistant', content: 'Hel' }, finish_reason: null }] },
  { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 7, model: 'm1',
    choices: [{ index: 0, delta: { content: 'lo, ' }, finish_reason: null }] },
  { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 7, model: 'm1',
    choices: [{ index: 0, delta: { content: 'world' }, finish_reason: 'stop' }] },
];
const scenario = {
  answer: 'Hello from the stand-in engine.',
  stream_pieces: [...chunks.map((chunk) => `data: ${JSON.stringify(chunk)}\n\n`), 'data: [DONE]\n\n'],
};

const server = await startServer({ models: ['m1'], scenario });
after(() => server.stop());

function engineRequests() {
  const file = path.join(server.engineDir, 'runtime', 'standin-record.jsonl');
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line))
    .filter((record) => record.record === 'request' && record.path === '/v1/chat/completions');
}

test('a plain completion answers the engine object and the fingerprint header', async () => {
  const { data, response } = await server.client.chat.completions
    .create({ model: 'm1', messages: [{ role: 'user', content: 'hi' }] })
    .withResponse();
  assert.equal(data.choices[0].message.content, 'Hello from the stand-in engine.');
  assert.equal(data.object, 'chat.completion');
  assert.match(response.headers.get('x-tavrin-model-fingerprint'), /^[\t\x20-\x7e]+$/);
  assert.equal(response.headers.get('x-tavrin-job-id'), null);
});

test('max_completion_tokens reaches the engine as max_tokens', async () => {
  await server.client.chat.completions.create({
    model: 'm1',
    messages: [{ role: 'user', content: 'count' }],
    max_completion_tokens: 100,
  });
  const body = JSON.parse(engineRequests().at(-1).body);
  assert.equal(body.max_tokens, 100);
  assert.equal('max_completion_tokens' in body, false);
});

test('a streamed completion gives the engine chunks in order through the client', async () => {
  const stream = await server.client.chat.completions.create({
    model: 'm1',
    messages: [{ role: 'user', content: 'hi' }],
    stream: true,
  });
  const received = [];
  for await (const chunk of stream) received.push(chunk);
  assert.deepEqual(received, chunks);
});

test('the streamed body is each chunk on a data line, a blank line each, then [DONE]', async () => {
  const response = await fetch(`${server.baseURL}/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${server.key}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'm1', messages: [{ role: 'user', content: 'hi' }], stream: true }),
  });
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('content-type'), 'text/event-stream');
  const expected = chunks.map((chunk) => `data: ${JSON.stringify(chunk)}\n\n`).join('') + 'data: [DONE]\n\n';
  assert.equal(await response.text(), expected);
});

test('an unknown model is refused before any stream opens', async () => {
  await assert.rejects(
    server.client.chat.completions.create({ model: 'nope', messages: [{ role: 'user', content: 'hi' }], stream: true }),
    (error) => {
      assert.equal(error.status, 400);
      return true;
    },
  );
});
