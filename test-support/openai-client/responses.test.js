// The Responses API through the client's own responses API, and as raw bytes.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { startServer } from './server.js';

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

const calls = [
  { id: 'call_a', type: 'function', function: { name: 'f', arguments: '{}' } },
  { id: 'call_b', type: 'function', function: { name: 'g', arguments: '{"x":1}' } },
];
const plain = await startServer({
  models: ['m1'],
  scenario: {
    body: {
      '/v1/chat/completions': JSON.stringify({
        choices: [{ index: 0, message: { role: 'assistant', content: 'Two calls.', tool_calls: calls }, finish_reason: 'tool_calls' }],
      }),
    },
  },
});
const server = await startServer({
  models: ['m1'],
  scenario: {
    stream_pieces: [
      chunk({ role: 'assistant', content: 'Two ' }),
      chunk({ content: 'calls.' }),
      chunk({ tool_calls: [{ index: 0, id: 'call_a', type: 'function', function: { name: 'f', arguments: '{}' } }] }),
      chunk({ tool_calls: [{ index: 1, id: 'call_b', type: 'function', function: { name: 'g', arguments: '{"x":1}' } }] }),
      chunk({}, 'tool_calls'),
      'data: [DONE]\n\n',
    ],
  },
});
const failing = await startServer({
  models: ['m1'],
  scenario: { stream_pieces: [chunk({ content: 'par' }), chunk({ content: 7 })] },
});
const cut = await startServer({
  models: ['m1'],
  scenario: { stream_pieces: [chunk({ role: 'assistant', content: 'Cut sh' }), chunk({}, 'length'), 'data: [DONE]\n\n'] },
});
after(async () => {
  await plain.stop();
  await server.stop();
  await failing.stop();
  await cut.stop();
});

const post = (target, path, body, headers = {}) =>
  fetch(`${target.baseURL}${path}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${target.key}`, 'content-type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });

const request = { model: 'm1', store: false, input: 'hi' };

test('a plain answer has its members in order, its item ids and the job headers', async () => {
  const { data, response } = await plain.client.responses.create(request).withResponse();
  // output_text is the client's own convenience, added after parsing.
  assert.deepEqual(Object.keys(data).filter((key) => key !== 'output_text'), [
    'id', 'object', 'created_at', 'status', 'error', 'incomplete_details', 'instructions', 'model', 'output',
    'parallel_tool_calls', 'store', 'previous_response_id', 'reasoning', 'text', 'tools', 'tool_choice',
    'temperature', 'top_p', 'max_output_tokens', 'metadata', 'usage',
  ]);
  const job = response.headers.get('x-tavrin-job-id');
  assert.equal(data.id, `resp_${job}`);
  assert.equal(data.status, 'completed');
  assert.equal(data.max_output_tokens, 1024);
  assert.deepEqual(data.output.map((item) => item.id), [`msg_${job}`, `fc_${job}_0`, `fc_${job}_1`]);
  assert.deepEqual(data.output.slice(1).map((item) => [item.call_id, item.name, item.arguments]), [
    ['call_a', 'f', '{}'],
    ['call_b', 'g', '{"x":1}'],
  ]);
  assert.equal(data.output_text, 'Two calls.');
  assert.match(response.headers.get('x-tavrin-model-fingerprint'), /^[0-9a-f]{64}$/);
  assert.ok(response.headers.get('x-job-receipt'));
});

test('a stream is numbered from 0 without a gap and closes in order', async () => {
  const stream = await server.client.responses.create({ ...request, stream: true });
  const events = [];
  for await (const event of stream) events.push(event);
  events.forEach((event, index) => assert.equal(event.sequence_number, index));
  assert.equal(events[0].type, 'response.created');
  assert.equal(events[1].type, 'response.in_progress');
  const closing = events.slice(events.findIndex((event) => event.type === 'response.output_text.done'));
  assert.deepEqual(closing.map((event) => event.type), [
    'response.output_text.done', 'response.content_part.done', 'response.output_item.done',
    'response.function_call_arguments.done', 'response.output_item.done',
    'response.function_call_arguments.done', 'response.output_item.done',
    'response.completed',
  ]);
  const text = events.filter((event) => event.type === 'response.output_text.delta').map((event) => event.delta);
  assert.equal(text.join(''), 'Two calls.');
  assert.equal(events.at(-1).response.output.length, 3);
});

test('the raw stream names each event and sends no [DONE]', async () => {
  const answer = await fetch(`${server.baseURL}/responses`, {
    method: 'POST',
    headers: { authorization: `Bearer ${server.key}`, 'content-type': 'application/json' },
    body: JSON.stringify({ ...request, stream: true }),
  });
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get('content-type'), 'text/event-stream');
  const body = await answer.text();
  assert.ok(!body.includes('[DONE]'));
  const blocks = body.split('\n\n').filter((block) => block.length > 0);
  assert.ok(blocks.length > 4);
  blocks.forEach((block, index) => {
    const [eventLine, dataLine, ...rest] = block.split('\n');
    assert.deepEqual(rest, []);
    const data = JSON.parse(dataLine.slice('data: '.length));
    assert.equal(eventLine, `event: ${data.type}`);
    assert.equal(data.sequence_number, index);
  });
  assert.ok(blocks.at(-1).startsWith('event: response.completed\n'));
});

test('a failure ends the stream with response.failed and its code; a replay finds no result', async () => {
  const body = { ...request, stream: true };
  const stream = await failing.client.responses.create(body, { headers: { 'idempotency-key': 'once' } });
  const events = [];
  for await (const event of stream) events.push(event);
  const last = events.at(-1);
  assert.equal(last.type, 'response.failed');
  assert.deepEqual(last.response.error, { code: 'INVALID_ENGINE_STREAM', message: 'Inference failed' });
  events.forEach((event, index) => assert.equal(event.sequence_number, index));

  const replay = await post(failing, '/responses', body, { 'idempotency-key': 'once' });
  assert.equal(replay.status, 503);
  assert.equal((await replay.json()).error.code, 'RESULT_UNAVAILABLE');
  assert.equal(replay.headers.get('x-tavrin-job-id'), null);
});

test('an answer cut at the token limit ends with response.incomplete', async () => {
  const stream = await cut.client.responses.create({ ...request, stream: true });
  const events = [];
  for await (const event of stream) events.push(event);
  events.forEach((event, index) => assert.equal(event.sequence_number, index));
  const last = events.at(-1);
  assert.equal(last.type, 'response.incomplete');
  assert.equal(last.response.status, 'incomplete');
  assert.deepEqual(last.response.incomplete_details, { reason: 'max_output_tokens' });
  assert.equal(last.response.output[0].content[0].text, 'Cut sh');
});

test('refusals of the request are 400 with their code, the member they name, and no job headers', async () => {
  const file = { type: 'input_file', filename: 'a.txt', file_data: 'aGk=' };
  const user = (content) => ({ role: 'user', content });
  const call = { type: 'function_call', call_id: 'c1', name: 'f', arguments: '{}' };
  const reasoning = { type: 'reasoning', id: 'rs_x', summary: [], encrypted_content: 'tavrin-rs1.AAAA' };
  const tool = { type: 'function', name: 'f', parameters: { type: 'object' }, strict: 'yes' };
  const kept = 'store: this server keeps no responses; send store false or leave it out';
  const cases = [
    ['/responses', { model: 'm1', input: 'hi', store: true }, 'RESPONSES_STORE_FALSE_REQUIRED', 'store', kept],
    ['/responses', { model: 'm1', input: 'hi', top_k: 40 }, 'UNSUPPORTED_PARAMETER', 'top_k'],
    ['/responses', { ...request, include: ['file_search_call.results'] }, 'UNSUPPORTED_INCLUDE', 'include'],
    ['/responses', { ...request, tools: [tool] }, 'EXPLICIT_TOOL_STRICT_REQUIRED', 'tools[0].strict'],
    ['/responses', { ...request, input: [] }, 'INVALID_INPUT', 'input'],
    ['/responses', { ...request, input: [user([{ type: 'input_image', image_url: 'x', detail: 'high' }])] },
      'UNSUPPORTED_IMAGE_DETAIL', 'input[0].content[0].detail'],
    ['/responses', { ...request, input: [user('hi'), call] }, 'MISSING_TOOL_OUTPUT', 'input'],
    ['/responses', { ...request, input: [user(Array(9).fill(file))] }, 'INPUT_FILE_LIMIT', 'input[0].content[8]'],
    ['/responses', { ...request, input: [reasoning, user('hi')] }, 'REASONING_CURRENT_TURN_ONLY', 'input[0]'],
    ['/responses/input_tokens', { model: 'm1', input: 'hi', truncation: 'auto' }, 'UNSUPPORTED_TRUNCATION', 'truncation'],
    ['/responses/input_tokens', { model: 'm1', input: 'hi', stream: false }, 'UNSUPPORTED_PARAMETER', 'stream'],
  ];
  for (const [path, body, code, param, hint = param] of cases) {
    const answer = await post(plain, path, body);
    const text = await answer.text();
    assert.equal(answer.status, 400, `${code}: ${text}`);
    assert.deepEqual(JSON.parse(text), { error: { code, message: `${code}: ${hint}`, type: 'invalid_request_error', param } });
    assert.equal(answer.headers.get('x-tavrin-job-id'), null);
  }
  // Eight files are within the limit.
  const eight = await post(plain, '/responses/input_tokens', { model: 'm1', input: [user(Array(8).fill(file))] });
  assert.equal(eight.status, 200, await eight.text());
});
