// The client's stream helpers over an engine that names no role: they build
// each choice's message from its first chunk, which must carry the role.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { startServer } from './server.js';

const chunk = (index, delta, finishReason = null) => ({
  id: 'chatcmpl-2', object: 'chat.completion.chunk', created: 7, model: 'm1',
  choices: [{ index, delta, finish_reason: finishReason }],
});
// Two choices, interleaved, as an engine asked for two answers writes them.
const chunks = [
  chunk(0, { content: 'Hel' }),
  chunk(1, { content: 'Bon' }),
  chunk(0, { content: 'lo' }, 'stop'),
  chunk(1, { content: 'jour' }, 'stop'),
];
const scenario = {
  answer: 'Hello from the stand-in engine.',
  stream_pieces: [...chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`), 'data: [DONE]\n\n'],
};

const server = await startServer({ models: ['m1'], scenario, capabilities: ['tools'] });
after(() => server.stop());

const messages = [{ role: 'user', content: 'hi' }];

test('the first chunk of each choice names the assistant, the rest pass as they are', async () => {
  const stream = await server.client.chat.completions.create({ model: 'm1', messages, stream: true });
  const received = [];
  for await (const c of stream) received.push(c);
  const named = structuredClone(chunks);
  named[0].choices[0].delta = { role: 'assistant', content: 'Hel' };
  named[1].choices[0].delta = { role: 'assistant', content: 'Bon' };
  assert.deepEqual(received, named);
  assert.deepEqual(Object.keys(received[0].choices[0].delta), ['role', 'content'], 'the role comes first');
});

test('the stream helper finishes every choice as an assistant message', async () => {
  const stream = server.client.chat.completions.stream({ model: 'm1', messages });
  const completion = await stream.finalChatCompletion();
  assert.deepEqual(
    completion.choices.map((choice) => [choice.index, choice.message.role, choice.message.content, choice.finish_reason]),
    [[0, 'assistant', 'Hello', 'stop'], [1, 'assistant', 'Bonjour', 'stop']],
  );
});

test('the streamed tool runner ends on the answer when no tool is called', async () => {
  let called = false;
  const runner = server.client.chat.completions.runTools({
    model: 'm1',
    messages,
    stream: true,
    tools: [{
      type: 'function',
      function: {
        name: 'clock',
        description: 'The time of day.',
        parameters: { type: 'object', properties: {} },
        function: () => {
          called = true;
          return 'noon';
        },
        parse: JSON.parse,
      },
    }],
  });
  assert.equal(await runner.finalContent(), 'Hello');
  assert.equal(called, false);
});
