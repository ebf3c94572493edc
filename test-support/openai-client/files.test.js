// Uploaded files through the unchanged client: create, retrieve, delete.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { toFile } from 'openai';
import { startServer } from './server.js';

const server = await startServer({ models: ['m1'] });
after(() => server.stop());

test('a file is created, retrieved and deleted', async () => {
  const created = await server.client.files.create({
    file: await toFile(Buffer.from('hello\n'), 'notes.txt', { type: 'text/plain' }),
    purpose: 'user_data',
  });
  assert.match(created.id, /^file-/);
  assert.equal(created.object, 'file');
  assert.equal(created.bytes, 6);
  assert.equal(created.filename, 'notes.txt');
  assert.equal(created.purpose, 'user_data');

  const retrieved = await server.client.files.retrieve(created.id);
  assert.deepEqual(retrieved, created);

  const deleted = await server.client.files.delete(created.id);
  assert.deepEqual(deleted, { id: created.id, object: 'file', deleted: true });

  await assert.rejects(server.client.files.retrieve(created.id), (error) => {
    assert.equal(error.status, 404);
    assert.equal(error.code, 'FILE_NOT_FOUND');
    return true;
  });
});

test('a purpose other than user_data is refused', async () => {
  await assert.rejects(
    server.client.files.create({ file: await toFile(Buffer.from('x'), 'x.txt'), purpose: 'assistants' }),
    (error) => {
      assert.equal(error.status, 400);
      assert.equal(error.code, 'UNSUPPORTED_FILE_PURPOSE');
      return true;
    },
  );
});
