// Errors inside a chat stream, as the unchanged clients read them: the AI
// SDK's provider and the `openai` client each get the server's error with
// its message, not a malformed chunk. An engine that stops answering
// mid-answer, its health route included, ends its stream as stalled, and a
// chat sent meanwhile is answered by a new engine.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { streamText } from 'ai';
import { startServer } from './server.js';

const piece = (delta) =>
  `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm1', choices: [{ index: 0, delta, finish_reason: null }] })}\n\n`;
// The engine's connection closes after one delta.
const cut = { stream_pieces: [piece({ role: 'assistant', content: 'Hel' })], stream_cut: true };
const hang = { chunks: 5, hang_after_deltas: 1 };

const server = await startServer({
  models: ['m1'],
  scenario: cut,
  // A quiet engine is asked how it progresses after a fifth of a second; one
  // that shows no progress for two seconds has stalled.
  testEnv: { TAVRIN_TEST_ENGINE_QUIET_MS: '200', TAVRIN_TEST_ENGINE_PROGRESS_MS: '2000' },
});
after(() => server.stop());

const messages = [{ role: 'user', content: 'hi' }];
const serverError = { code: 'ENGINE_STREAM_INTERRUPTED', message: 'ENGINE_STREAM_INTERRUPTED', type: 'server_error' };

test('the AI SDK provider reads an engine that broke off as the server error, with its message', async () => {
  const provider = createOpenAICompatible({ name: 'tavrin', baseURL: server.baseURL, apiKey: server.key });
  const result = streamText({ model: provider.chatModel('m1'), messages, maxRetries: 0, onError: () => {} });
  const errors = [];
  for await (const part of result.fullStream) if (part.type === 'error') errors.push(part.error);
  assert.equal(errors.length, 1);
  assert.notEqual(errors[0]?.name, 'AI_TypeValidationError');
  assert.deepEqual(errors[0], serverError);
});

test('the openai client reads a stalled engine as an error with a message, and a new engine answers the next chat', async () => {
  // The engine that broke off above was stopped: the next one hangs.
  server.writeScenario(hang);
  const stream = await server.client.chat.completions.create({ model: 'm1', messages, stream: true });
  let text = '';
  let next;
  const ended = (async () => {
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (!next && text) {
        // The engine started; the one after it answers.
        server.writeScenario({ answer: 'From a new engine.' });
        next = server.client.chat.completions.create({ model: 'm1', messages });
      }
    }
  })();
  await assert.rejects(ended, (error) => {
    assert.equal(error.code, 'ENGINE_STALLED');
    assert.equal(error.type, 'server_error');
    assert.equal(error.error.message, 'ENGINE_STALLED');
    assert.match(error.message, /ENGINE_STALLED/);
    return true;
  });
  assert.ok(next, 'the stalled engine sent its first delta');
  const answer = await next;
  assert.equal(answer.choices[0].message.content, 'From a new engine.');
});
