// Tools and refusals of the unchanged clients, against the stand-in engine
// and against the real llama-server: the AI SDK's default model (the
// Responses API) with a tool that gives no strict, plain and streamed;
// LangChain's Responses mode with bound tools; the openai client's tool round
// trip on chat completions as that client sends it; and a streamed request
// over the model's context, refused with its status before any event.
//
// The real engine runs the build's tools model, which calls get_weather for
// Paris and, once the tool has answered, says what the stand-in says: the
// same loops run to the same end on both. Its release answers a streamed
// request with tools 500, which the server answers as the engine's refusal;
// without the real engine its cases say how to provide one, and fail under
// CI=true.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createOpenAI } from '@ai-sdk/openai';
import { generateText, stepCountIs, streamText, tool } from 'ai';
import { ChatOpenAI } from '@langchain/openai';
import { tool as langChainTool } from '@langchain/core/tools';
import { HumanMessage } from '@langchain/core/messages';
import OpenAI from 'openai';
import { z } from 'zod';
import { llamaLikeToolEngine, realEngine, startServer } from './server.js';

// LangChain's tracing would report to a service on the internet.
process.env.LANGSMITH_TRACING = 'false';
process.env.LANGCHAIN_TRACING_V2 = 'false';

const { answer } = llamaLikeToolEngine.scenario;
const engines = [
  { name: 'the stand-in engine', real: false, options: llamaLikeToolEngine },
  {
    name: 'the real engine',
    real: true,
    missing: realEngine().missing,
    options: { models: [], ownModels: [{ id: 'm1', capabilities: ['text', 'tools'] }], realEngine: 'tiny-tools.gguf' },
  },
];

const question = 'Weather in Paris?';
// A call is three tokens of the tools model, its answer one.
const limit = 8;
const description = 'The weather of a city';
const city = z.object({ city: z.string() });
// Over the context of either engine's model, however it counts.
const overlong = 'Paris '.repeat(8000);

for (const engine of engines) {
  // Without the engine each case is skipped with the sentence that says how to
  // provide one, or fails with it under CI=true.
  const skip = engine.missing && process.env.CI !== 'true' ? engine.missing : false;
  const each = (name, body) => test(name, { skip }, body);
  describe(`against ${engine.name}`, () => {
    let server;
    before(async () => {
      if (skip) return;
      if (engine.missing) throw new Error(engine.missing);
      server = await startServer(engine.options);
    });
    after(() => server?.stop());

    const engineRequests = () =>
      readFileSync(path.join(server.engineDir, 'runtime', 'standin-record.jsonl'), 'utf8')
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => JSON.parse(line))
        .filter((record) => record.record === 'request' && record.path === '/v1/chat/completions')
        .map((record) => JSON.parse(record.body));

    const aiSdkTools = (cities) => ({
      get_weather: tool({
        description,
        inputSchema: city,
        execute: async ({ city: name }) => {
          cities.push(name);
          return `sunny in ${name}`;
        },
      }),
    });
    // The AI SDK's default model with the tool, in two steps at most.
    const aiSdkCall = (cities) => ({
      model: createOpenAI({ apiKey: server.key, baseURL: server.baseURL })('m1'),
      prompt: question,
      tools: aiSdkTools(cities),
      stopWhen: stepCountIs(2),
      maxOutputTokens: limit,
      maxRetries: 0,
    });

    each("the AI SDK's default model calls a tool that gives no strict, and uses its answer", async () => {
      const cities = [];
      const result = await generateText(aiSdkCall(cities));
      // Its schema is one strict mode takes, and the echo says it was used.
      assert.equal(result.steps[0].response.body.tools[0].strict, true);
      assert.deepEqual(cities, ['Paris']);
      assert.equal(result.steps.length, 2);
      assert.equal(result.text, answer);
      if (!engine.real) assert.equal(engineRequests().at(-1).tools[0].function.strict, true);
    });

    each("the AI SDK's default model streams a tool's call and its answer", async () => {
      const cities = [];
      const result = streamText({ ...aiSdkCall(cities), onError: () => {} });
      const errors = [];
      let text = '';
      for await (const part of result.fullStream) {
        if (part.type === 'error') errors.push(part.error);
        if (part.type === 'text-delta') text += part.text;
      }
      if (engine.real) {
        // "Cannot use tools with stream": refused with its status, before any event.
        assert.equal(errors.length, 1);
        assert.equal(errors[0].statusCode, 400, String(errors[0]));
        assert.equal(JSON.parse(errors[0].responseBody).error.code, 'ENGINE_REQUEST_REJECTED');
        return;
      }
      assert.deepEqual(errors, []);
      assert.deepEqual(cities, ['Paris']);
      assert.equal((await result.steps).length, 2);
      assert.equal(text, answer);
    });

    each("LangChain's Responses mode answers with bound tools, and takes the tool's answer back", async () => {
      const model = new ChatOpenAI({
        model: 'm1',
        apiKey: server.key,
        configuration: { baseURL: server.baseURL },
        useResponsesApi: true,
        maxTokens: limit,
        maxRetries: 0,
      });
      const getWeather = langChainTool(async ({ city: name }) => `sunny in ${name}`, {
        name: 'get_weather',
        description,
        schema: city,
      });
      const bound = model.bindTools([getWeather]);
      const asked = new HumanMessage(question);
      const first = await bound.invoke([asked]);
      assert.equal(first.tool_calls.length, 1, JSON.stringify(first.content));
      const [call] = first.tool_calls;
      assert.equal(call.name, 'get_weather');
      assert.deepEqual(call.args, { city: 'Paris' });
      const second = await bound.invoke([asked, first, await getWeather.invoke(call)]);
      assert.equal(second.text, answer);
    });

    each("the openai client's tool round trip on chat completions reaches the engine as sent", async () => {
      const weather = {
        type: 'function',
        function: { name: 'get_weather', description, parameters: z.toJSONSchema(city) },
      };
      const call = { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } };
      const messages = [
        { role: 'user', content: question },
        // The assistant's message as the client gives it back.
        { role: 'assistant', content: null, refusal: null, tool_calls: [call] },
        { role: 'tool', tool_call_id: call.id, content: 'sunny' },
      ];
      const { data, response } = await server.client.chat.completions
        .create({ model: 'm1', messages, tools: [weather], max_tokens: limit })
        .withResponse();
      assert.equal(response.status, 200);
      assert.equal(data.choices[0].message.role, 'assistant');
      assert.equal(data.choices[0].message.content, answer);
      if (!engine.real) assert.deepEqual(engineRequests().at(-1).messages[1], { role: 'assistant', content: null, tool_calls: [call] });
    });

    each('a streamed request over the context is refused 400 before any event, on both APIs', async () => {
      const refusals = [
        ['chat completions', () => server.client.chat.completions.create({
          model: 'm1', messages: [{ role: 'user', content: overlong }], stream: true,
        })],
        ['Responses', () => server.client.responses.create({ model: 'm1', input: overlong, stream: true })],
      ];
      for (const [api, ask] of refusals) {
        await assert.rejects(ask, (error) => {
          assert.ok(error instanceof OpenAI.BadRequestError, `${api}: ${error}`);
          assert.equal(error.status, 400, api);
          assert.equal(error.code, 'CONTEXT_EXCEEDED', api);
          return true;
        });
      }
    });
  });
}
