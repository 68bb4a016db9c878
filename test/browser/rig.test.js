'use strict';
// The rig itself: the host's server and fake GitHub, fresh databases, the loopback guard of
// pages, the server's request log and screenshots.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test, Rig, openPage } = require('./lib');

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

test('the shell page loads from the server in the browser, on loopback only', async (t) => {
  await rig.fresh();
  const from = await rig.host.mark();
  const page = await rig.page(t);
  const res = await page.goto(rig.url('/'));
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-type'], /^text\/html/);
  assert.match(await page.content(), /<html/i);
  await rig.host.waitForRequest({ method: 'GET', path: '/', status: 200 }, { from });
  const file = await rig.screenshot(page, 'shell');
  assert.ok(fs.statSync(file).size > 100, `${file} holds a picture`);
  assert.equal(fs.readFileSync(file).subarray(1, 4).toString(), 'PNG');
});

test('a user signed in through the OAuth flow is known to the server; a fresh server forgets it', async () => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat', { email: 'Octocat@Example.com ' });
  let me = await rig.api('GET', '/api/user', { token: octocat });
  assert.equal(me.status, 200);
  assert.equal(me.json.login, 'octocat');
  assert.equal(me.json.admin, true, 'the first user is administrator');
  // A token made by the host for the same login works as the session token does.
  me = await rig.api('GET', '/api/user', { token: await rig.host.token('octocat') });
  assert.equal(me.status, 200);
  // The fake GitHub saw the server's token exchange and account read.
  const reads = await rig.host.githubRequests({ method: 'GET', path: '/user' });
  assert.ok(reads.length >= 1);
  assert.equal(reads[0].headers.authorization, `Bearer ${octocat.github}`);

  const before = rig.server;
  await rig.fresh();
  assert.notEqual(rig.server, undefined);
  me = await rig.api('GET', '/api/user', { token: octocat });
  assert.equal(me.status, 401, `the fresh database (server ${before} -> ${rig.server}) has no octocat`);
  assert.deepEqual(await rig.host.githubRequests(), [], 'the fresh fake GitHub has recorded nothing');
});

test('activation installs a hook whose delivery the server takes', async () => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  await rig.addRepo('Codertocat', 'Hello-World', {
    permissions: [[octocat, { pull: true, push: true, admin: true }]],
  });
  const repo = await rig.activate(octocat, 'Codertocat', 'Hello-World');
  assert.equal(repo.full_name, 'Codertocat/Hello-World');
  const hooks = await rig.hooks('Codertocat', 'Hello-World');
  assert.equal(hooks.length, 1);
  assert.ok(hooks[0].config.url.startsWith(`${rig.server}/api/hook?access_token=`), hooks[0].config.url);

  const delivered = await rig.deliverHook('Codertocat', 'Hello-World', {
    yaml: 'image: kelpo/kelpo-build:latest\nscript:\n  - echo hi\n',
  });
  assert.equal(delivered.status, 200, delivered.text);
  const builds = await rig.api('GET', '/api/repos/Codertocat/Hello-World/builds', { token: octocat });
  assert.equal(builds.status, 200);
  assert.equal(builds.json.length, 1);
  assert.equal(builds.json[0].number, 1);
  // The build ends and its containers go before the next test's fresh server.
  const ended = await rig.settle(octocat, 'Codertocat', 'Hello-World', 1);
  assert.notEqual(ended.status, 'pending');
});

test('the page guard refuses requests off loopback and answers avatar images locally', async () => {
  await rig.fresh();
  // A stand-in for the test context, so the guard's failure can be looked at.
  const hooks = [];
  const page = await openPage({ after: (fn) => hooks.push(fn) }, rig.browser);
  await page.goto(rig.url('/static/rig-no-such-file'));
  const hash = 'c5a0a2f2b6a5c8f0e1d2c3b4a5968778';
  const outcome = await page.evaluate(async (h) => {
    const results = {};
    try {
      const r = await fetch(`http://avatars.test/avatar/${h}?s=48`);
      results.avatar = [r.status, r.headers.get('content-type')];
    } catch (e) {
      results.avatar = String(e);
    }
    try {
      await fetch('http://203.0.113.7/library.js');
      results.away = 'answered';
    } catch (e) {
      results.away = 'refused';
    }
    return results;
  }, hash);
  assert.deepEqual(outcome.avatar, [200, 'image/png']);
  assert.equal(outcome.away, 'refused');
  assert.deepEqual(page.record.avatars, [`http://avatars.test/avatar/${hash}?s=48`]);
  assert.deepEqual(page.record.offLoopback, ['http://203.0.113.7/library.js']);
  assert.throws(() => page.assertLoopback(), /off loopback/);
  await assert.rejects(hooks[0](), /203\.0\.113\.7/);
});

test('the server log shows an event stream when it ends', async () => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  await rig.addRepo('Codertocat', 'Spoon-Knife', {
    permissions: [[octocat, { pull: true, push: true, admin: true }]],
  });
  await rig.activate(octocat, 'Codertocat', 'Spoon-Knife');
  const from = await rig.host.mark();
  const controller = new AbortController();
  const res = await fetch(rig.url(`/api/stream/Codertocat/Spoon-Knife?access_token=${octocat.token}`), {
    signal: controller.signal,
  });
  assert.equal(res.status, 200);
  assert.equal((await rig.host.requests(from)).filter((r) => r.path.startsWith('/api/stream/')).length, 0,
    'an open stream is not logged yet');
  controller.abort();
  await rig.host.waitForOutput('closed event stream', { from });
  await rig.host.waitForRequest({ method: 'GET', path: '/api/stream/Codertocat/Spoon-Knife' }, { from });
});
