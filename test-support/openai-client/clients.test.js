// The common clients with their default settings: a tool loop on both APIs
// against an engine that gives its tool calls empty ids and needs the content
// beside an assistant's calls, as llama-server does; the Agents SDK's runs,
// the AI SDK's default model, the members those clients send; and an
// engine's refusal of one request.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { Agent, OpenAIProvider, Runner, tool } from '@openai/agents';
import { createOpenAI } from '@ai-sdk/openai';
import { generateText } from 'ai';
import OpenAI from 'openai';
import { z } from 'zod';
import { llamaLikeToolEngine, startServer } from './server.js';

const { answer } = llamaLikeToolEngine.scenario;
const server = await startServer(llamaLikeToolEngine);
after(() => server.stop());

const callId = /^call_[0-9a-f]{24}$/;
const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};
const question = { role: 'user', content: 'Weather in Paris?' };

function engineRecords(kind) {
  return readFileSync(path.join(server.engineDir, 'runtime', 'standin-record.jsonl'), 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line))
    .filter((record) => record.record === kind);
}

// The administrator's job list: open to a local account while no password is set.
async function jobs() {
  const response = await fetch(`${server.baseURL.replace(/\/v1$/, '')}/api/v1/jobs`);
  assert.equal(response.status, 200);
  return (await response.json()).data;
}

for (const streamed of [false, true]) {
  test(`a chat completion tool loop${streamed ? ', streamed,' : ''} answers the call by the id the server gave`, async () => {
    const ask = (messages) =>
      streamed
        ? server.client.chat.completions.stream({ model: 'm1', messages, tools: [weather] }).finalChatCompletion()
        : server.client.chat.completions.create({ model: 'm1', messages, tools: [weather] });
    const first = await ask([question]);
    const [call] = first.choices[0].message.tool_calls;
    assert.match(call.id, callId);
    assert.deepEqual(call.function, { name: 'get_weather', arguments: '{"city":"Paris"}' });
    const second = await ask([
      question,
      first.choices[0].message,
      { role: 'tool', tool_call_id: call.id, content: 'sunny' },
    ]);
    assert.equal(second.choices[0].message.content, answer);
    // The engine had the call back under the id the client answered it by.
    const sent = JSON.parse(engineRecords('request').filter((r) => r.path === '/v1/chat/completions').at(-1).body);
    assert.equal(sent.messages[1].tool_calls[0].id, call.id);
    assert.equal(sent.messages[2].tool_call_id, call.id);
  });

  test(`a Responses tool loop${streamed ? ', streamed,' : ''} takes back the function call it gave, with usage`, async () => {
    const tools = [{ type: 'function', strict: false, ...weather.function }];
    const ask = (input) =>
      streamed
        ? server.client.responses.stream({ model: 'm1', input, tools }).finalResponse()
        : server.client.responses.create({ model: 'm1', input, tools });
    const first = await ask([question]);
    assert.equal(first.store, false);
    const [call] = first.output;
    assert.equal(call.type, 'function_call');
    assert.match(call.call_id, callId);
    const second = await ask([question, call, { type: 'function_call_output', call_id: call.call_id, output: 'sunny' }]);
    const message = second.output.find((item) => item.type === 'message');
    assert.equal(message.content[0].text, answer);
    for (const { usage } of [first, second]) {
      assert.ok(usage.input_tokens > 0, JSON.stringify(usage));
      assert.equal(usage.total_tokens, usage.input_tokens + usage.output_tokens);
      assert.deepEqual(usage.input_tokens_details, { cached_tokens: 0, cache_write_tokens: 0 });
    }
    // The stand-in counts three tokens for its answer.
    assert.equal(second.usage.output_tokens, 3);
  });
}

// The Agents SDK as its users start it: no store, no retries changed, the
// Responses API unless chat completions are asked for.
const agentRuns = [
  { name: 'on Responses', useResponses: true },
  { name: 'on Responses, streamed', useResponses: true, stream: true },
  { name: 'on chat completions, store false', useResponses: false, modelSettings: { store: false } },
];
for (const { name, useResponses, stream, modelSettings } of agentRuns) {
  test(`the Agents SDK runs a function tool ${name}`, async () => {
    const cities = [];
    const getWeather = tool({
      name: 'get_weather',
      description: 'The weather of a city',
      parameters: z.object({ city: z.string() }),
      execute: async ({ city }) => {
        cities.push(city);
        return `sunny in ${city}`;
      },
    });
    const agent = new Agent({ name: 'Weather', instructions: 'Be brief.', model: 'm1', tools: [getWeather], modelSettings });
    const runner = new Runner({
      modelProvider: new OpenAIProvider({ apiKey: server.key, baseURL: server.baseURL, useResponses }),
      tracingDisabled: true,
    });
    const result = await runner.run(agent, 'Weather in Paris?', { stream });
    if (stream) {
      for await (const event of result) void event;
      await result.completed;
    }
    assert.equal(result.finalOutput, answer);
    assert.deepEqual(cities, ['Paris']);
    assert.equal(result.rawResponses.length, 2);
    for (const response of result.rawResponses) assert.ok(response.usage.totalTokens > 0, name);
  });
}

test("the AI SDK's default model answers, with the engine's counts", async () => {
  const openai = createOpenAI({ apiKey: server.key, baseURL: server.baseURL });
  const { text, usage } = await generateText({ model: openai('m1'), prompt: 'Hello' });
  assert.equal(text, answer);
  assert.ok(usage.inputTokens > 0);
  assert.equal(usage.outputTokens, 3);
});

// Members the clients send by default or on request: taken, or refused by name.
const members = [
  ['store false', { store: false }, null],
  ['one choice', { n: 1 }, null],
  ['an end user and labels', { user: 'u1', safety_identifier: 's1', metadata: { app: 'x' }, prompt_cache_key: 'k' }, null],
  ['the default tier', { service_tier: 'auto' }, null],
  ['null for optional members', { temperature: null, tools: null, stop: null, max_tokens: null }, null],
  ['the plain text format', { response_format: { type: 'text' } }, null],
  ['a developer message', { messages: [{ role: 'developer', content: 'Be brief.' }, question] }, null],
  ['store true', { store: true }, 'store'],
  ['two choices', { n: 2 }, 'n'],
  ['log probabilities', { logprobs: true }, 'logprobs'],
  ['the engine-only top_k', { top_k: 40 }, 'top_k'],
  ['the engine-only min_p', { min_p: 0.05 }, 'min_p'],
];
test('chat completion members are taken, or refused by name', async () => {
  for (const [name, extra, refused] of members) {
    const call = server.client.chat.completions.create({ model: 'm1', messages: [question], ...extra });
    if (!refused) {
      assert.equal((await call).choices[0].message.content, answer, name);
      continue;
    }
    await assert.rejects(call, (error) => {
      assert.equal(error.status, 400, name);
      assert.equal(error.code, 'UNSUPPORTED_PARAMETER', name);
      assert.equal(error.param, refused, name);
      assert.equal(error.error.message, `UNSUPPORTED_PARAMETER: ${refused}`, name);
      return true;
    });
  }
});

test('a tool the engine cannot read is one job refused with its reason, and the engine serves on', async () => {
  // The client's default retries: a refusal is not retried as an outage.
  const client = new OpenAI({ apiKey: server.key, baseURL: server.baseURL });
  const { description, ...undescribed } = weather.function;
  void description;
  const starts = engineRecords('start').length;
  const before = (await jobs()).length;
  await assert.rejects(
    client.chat.completions.create({ model: 'm1', messages: [question], tools: [{ type: 'function', function: undescribed }] }),
    (error) => error.status === 400 && error.code === 'ENGINE_REQUEST_REJECTED' && !error.message.includes('description'),
  );
  const listed = await jobs();
  assert.equal(listed.length, before + 1);
  const refused = listed.find((job) => job.error === 'ENGINE_REQUEST_REJECTED');
  assert.equal(refused.engine_output, "Failed to parse tools: [json.exception.out_of_range.403] key 'description' not found");
  const next = await client.chat.completions.create({ model: 'm1', messages: [question] });
  assert.equal(next.choices[0].message.content, answer);
  assert.equal(engineRecords('start').length, starts);
});
