import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { createApi, createClient } from '../src/api/client.js';
import { JSON_TYPE, send, startFakeServer } from './fake-server.js';

let server;
let state;
let http;
let api;
let seenAnswers;

beforeAll(async () => {
  server = await startFakeServer();
});
afterAll(() => server.close());
beforeEach(() => {
  server.requests.length = 0;
  seenAnswers = [];
  // The client writes no state: it only tells its hooks.
  const hooks = {
    onAnswer: ({ url, status }) => seenAnswers.push(['answer', url, status]),
    onUnauthorized: ({ url }) => seenAnswers.push(['401', url]),
    onNoAnswer: ({ url, error }) => seenAnswers.push(['none', url, error.code]),
  };
  state = hooks;
  http = createClient({ baseURL: server.url, ...hooks });
  api = createApi(http);
});

describe('answers and hooks', () => {
  test('a JSON answer is parsed with its dates and reported to the answer hook', async () => {
    server.answer((_r, res) => send(res, 200, '{"port":5053,"timestamp":"2025-01-01T00:00:00Z"}\n', JSON_TYPE));
    const body = await api.fetchStatus();
    expect(body.port).toBe(5053);
    expect(body.timestamp).toBeInstanceOf(Date);
    expect(seenAnswers).toEqual([['answer', '/api/status', 200]]);
  });

  test.each([
    ['application/json', '{"a":1}'],
    ['text/plain', '{"a":1}'],
    [undefined, ''],
  ])('an answer labelled %s stays text', async (type, text) => {
    server.answer((_r, res) => send(res, 200, text, type));
    expect(await api.fetchLog()).toBe(text);
  });

  test.each([
    [401, [['answer', '/api/status', 401], ['401', '/api/status']]],
    [400, [['answer', '/api/status', 400]]],
    [500, [['answer', '/api/status', 500]]],
  ])('status %i: the failure carries the text; only a 401 calls its hook', async (code, hooks) => {
    server.answer((_r, res) => send(res, code, 'some reason\n', 'text/plain; charset=utf-8'));
    const error = await api.fetchStatus().catch((e) => e);
    expect(error.response.status).toBe(code);
    expect(error.response.data).toBe('some reason\n');
    expect(seenAnswers).toEqual(hooks);
  });

  test.each([
    ['37', 37],
    [undefined, undefined],
    ['soon', undefined],
  ])('a 429 with Retry-After %j carries the wait %j and is no 401', async (header, wait) => {
    server.answer((_r, res) => {
      if (header) res.setHeader('Retry-After', header);
      send(res, 429, 'too many failed logins, try again in 37 seconds\n', 'text/plain; charset=utf-8');
    });
    const error = await api.signIn('guess').catch((e) => e);
    expect(error.response.status).toBe(429);
    expect(error.response.retryAfter).toBe(wait);
    expect(seenAnswers).toEqual([['answer', '/auth/login', 429]]);
  });

  test.each([
    ['times out', () => http.get('/api/status', { timeout: 150 }), 'ECONNABORTED'],
    ['finds no server', () => createClient({ ...state, baseURL: 'http://127.0.0.1:1' }).get('/api/status'), 'ERR_NETWORK'],
  ])('a request that %s fails without an answer and tells the no-answer hook', async (_name, send, code) => {
    server.answer(() => {}); // never answers
    const error = await send().catch((e) => e);
    expect(error.response).toBeUndefined();
    expect(error.code).toBe(code);
    expect(seenAnswers).toEqual([['none', '/api/status', code]]);
  });
});

describe('requests', () => {
  const seen = [];
  beforeEach(() => {
    seen.length = 0;
    api = createApi(createClient({ baseURL: server.url, onRequest: (r) => seen.push(r.timeout) }));
    server.answer((_r, res) => send(res, 200, 'ok'));
  });

  test.each([
    ['sign in', (a) => a.signIn('s3cret"'), 'POST', '/auth/login', '{"password":"s3cret\\""}', 'application/x-www-form-urlencoded', 3000],
    ['sign out', (a) => a.signOut(), 'POST', '/auth/logout', '', undefined, 3000],
    ['stop', (a) => a.shutdown(), 'POST', '/api/shutdown', '{}', 'application/json', 15000],
    ['start', (a) => a.startup(), 'POST', '/api/startup', '{}', 'application/json', 15000],
    ['reread', (a) => a.reread(), 'POST', '/api/reread', '', undefined, 3000],
    ['history', (a) => a.fetchHistory(), 'GET', '/api/history', '', undefined, 3000],
    ['disable', (a) => a.disable({ name: '1700000000', hash: 'ab'.repeat(32), enabled: true, timestamp: new Date() }),
      'POST', '/api/history/1700000000/disable', `{"hash":"${'ab'.repeat(32)}","enabled":true}`, 'application/json', 3000],
    ['enable', (a) => a.enable({ name: 'a b/c', hash: 'h', enabled: false }),
      'POST', '/api/history/a%20b%2Fc/enable', '{"hash":"h","enabled":false}', 'application/json', 3000],
    ['destroy', (a) => a.destroy({ name: '17', hash: 'h', enabled: false }),
      'POST', '/api/history/17/destroy', '{"hash":"h","enabled":false}', 'application/json', 3000],
    ['change password', (a) => a.changePassword('', 'new'), 'POST', '/api/password', '{"old":"","new":"new"}', 'application/json', 3000],
    ['sign in with an account', (a) => a.signIn('pw', 'alice'), 'POST', '/auth/login', '{"user":"alice","password":"pw"}', 'application/x-www-form-urlencoded', 3000],
    ['sign in with an empty account name', (a) => a.signIn('pw', ''), 'POST', '/auth/login', '{"password":"pw"}', 'application/x-www-form-urlencoded', 3000],
    ['who am I', (a) => a.fetchMe(), 'GET', '/api/me', '', undefined, 3000],
    ['accounts', (a) => a.fetchAccounts(), 'GET', '/api/users', '', undefined, 3000],
    ['add an account', (a) => a.addAccount({ name: 'bob', role: 'operator', password: 'p"w', extra: 1 }),
      'POST', '/api/users', '{"name":"bob","role":"operator","password":"p\\"w"}', 'application/json', 3000],
    ['change a role', (a) => a.changeAccount('a.b_c-d', { role: 'viewer' }), 'PUT', '/api/users/a.b_c-d', '{"role":"viewer"}', 'application/json', 3000],
    ['reset a password', (a) => a.changeAccount('bob', { password: 'new pass' }), 'PUT', '/api/users/bob', '{"password":"new pass"}', 'application/json', 3000],
    ['remove an account', (a) => a.removeAccount('../bob'), 'DELETE', '/api/users/..%2Fbob', '', undefined, 3000],
    ['notification settings', (a) => a.fetchNotifications(), 'GET', '/api/notifications', '', undefined, 3000],
    ['save notification settings', (a) => a.saveNotifications({ webhooks: [] }), 'PUT', '/api/notifications', '{"webhooks":[]}', 'application/json', 3000],
    ['test notice', (a) => a.testNotifications(), 'POST', '/api/notifications/test', '{}', 'application/json', 120000],
  ])('%s', async (_name, call, method, url, body, type, timeout) => {
    await call(api);
    const [req] = server.requests;
    expect([req.method, req.url, req.body]).toEqual([method, url, body]);
    if (type) expect(req.headers['content-type']).toMatch(new RegExp(`^${type}`));
    expect(seen).toEqual([timeout]);
  });

  test('upload sends the file as the multipart field "file" with the long time-out', async () => {
    const file = new File(['LICENSE demo\n'], 'demo.lic');
    await api.upload(file);
    const [req] = server.requests;
    expect(req.url).toBe('/api/licenses');
    expect(req.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    expect(req.body).toMatch(/name="file"; filename="demo.lic"/);
    expect(req.body).toContain('LICENSE demo\n');
    expect(seen).toEqual([15000]);
  });
});
