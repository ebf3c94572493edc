// A model of one's own, laid out by scripts/add-model.sh: told that it takes
// tools and structured output, it does so through the unchanged client, on
// chat completions and Responses; added without them, it is refused as before.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { startServer } from './server.js';

const call = { id: 'call_w', type: 'function', function: { name: 'weather', arguments: '{"city":"Paris"}' } };
const answer = (message, finish) => JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finish }] });
const ownModels = [{ id: 'own', capabilities: ['text', 'tools', 'json_schema'] }, { id: 'plain' }];
const tools = await startServer({
  models: [],
  ownModels,
  scenario: { body: { '/v1/chat/completions': answer({ content: null, tool_calls: [call] }, 'tool_calls') } },
});
const structured = await startServer({
  models: [],
  ownModels,
  scenario: { body: { '/v1/chat/completions': answer({ content: '{"city":"Paris"}' }, 'stop') } },
});
after(async () => {
  await tools.stop();
  await structured.stop();
});

const weather = {
  type: 'function',
  function: { name: 'weather', parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } },
};
const schema = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false };
const messages = [{ role: 'user', content: 'The weather in Paris?' }];

test('a tool call on chat completions and on Responses', async () => {
  const { data, response } = await tools.client.chat.completions
    .create({ model: 'own', messages, tools: [weather] })
    .withResponse();
  assert.equal(response.status, 200);
  assert.deepEqual(data.choices[0].message.tool_calls, [call]);

  const responded = await tools.client.responses.create({
    model: 'own',
    store: false,
    input: 'The weather in Paris?',
    tools: [{ type: 'function', name: 'weather', parameters: weather.function.parameters, strict: false }],
  });
  const called = responded.output.find((item) => item.type === 'function_call');
  assert.equal(called?.name, 'weather');
  assert.equal(called.arguments, '{"city":"Paris"}');
});

test('a json_schema answer on chat completions and on Responses', async () => {
  const { data, response } = await structured.client.chat.completions
    .create({ model: 'own', messages, response_format: { type: 'json_schema', json_schema: { name: 'place', schema, strict: true } } })
    .withResponse();
  assert.equal(response.status, 200);
  assert.deepEqual(JSON.parse(data.choices[0].message.content), { city: 'Paris' });

  const responded = await structured.client.responses.create({
    model: 'own',
    store: false,
    input: 'The weather in Paris?',
    text: { format: { type: 'json_schema', name: 'place', schema, strict: true } },
  });
  assert.deepEqual(JSON.parse(responded.output_text), { city: 'Paris' });
});

test('a model added without them is refused both, as a model without the capability is', async () => {
  const refusals = [
    () => tools.client.chat.completions.create({ model: 'plain', messages, tools: [weather] }),
    () => tools.client.responses.create({
      model: 'plain', store: false, input: 'hi', tools: [{ type: 'function', name: 'weather', parameters: weather.function.parameters, strict: false }],
    }),
    () => structured.client.chat.completions.create({
      model: 'plain', messages, response_format: { type: 'json_schema', json_schema: { name: 'place', schema } },
    }),
    () => structured.client.responses.create({
      model: 'plain', store: false, input: 'hi', text: { format: { type: 'json_schema', name: 'place', schema } },
    }),
  ];
  for (const refused of refusals) {
    await assert.rejects(refused, (error) => {
      assert.equal(error.status, 400);
      assert.match(JSON.stringify(error.error), /CAPABILITY_UNAVAILABLE/);
      return true;
    });
  }
});
