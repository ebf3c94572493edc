// The model list through the client's own models API.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import OpenAI from 'openai';
import { startServer } from './server.js';

const server = await startServer({ models: ['zeta-1', 'alpha.q4'] });
after(() => server.stop());

test('models.list gives every installed model and no engine', async () => {
  const page = await server.client.models.list();
  // Start-up loads the components in folder-name order.
  assert.deepEqual(page.data, [
    { id: 'alpha.q4', object: 'model', created: 0, owned_by: 'local' },
    { id: 'zeta-1', object: 'model', created: 0, owned_by: 'local' },
  ]);
});

test('a key the server does not know is refused', async () => {
  const stranger = new OpenAI({ apiKey: 'not-a-key', baseURL: server.baseURL, maxRetries: 0 });
  await assert.rejects(stranger.models.list(), (error) => {
    assert.ok(error instanceof OpenAI.AuthenticationError);
    assert.equal(error.status, 401);
    assert.equal(error.code, 'ACCESS_DENIED');
    return true;
  });
});
