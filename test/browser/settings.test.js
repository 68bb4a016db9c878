'use strict';
// A repository's settings, private variables and removal: every change is one PATCH of the
// whole record, and the page then shows what the server answered.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { test, Rig } = require('./lib');

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

const ADMIN = { pull: true, push: true, admin: true };
const text = (s) => s.replace(/\s+/g, ' ').trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A signed-in page and an activated repository owned by the first user (the administrator),
// or by a second, ordinary user when admin is false.
async function setUp(t, { admin = true } = {}) {
  await rig.fresh({ open: true });
  const octocat = await rig.addUser('octocat');
  const user = admin ? octocat : await rig.addUser('hubot');
  await rig.addRepo('octocat', 'Hello-World', { permissions: [[user, ADMIN]] });
  await rig.activate(user, 'octocat', 'Hello-World');
  const page = await rig.page(t);
  await rig.useToken(page, user);
  return { page, user };
}

// Every request of method to the API from now on, with its body parsed.
function collect(page, method) {
  const seen = [];
  page.on('request', (req) => {
    if (req.method() === method && new URL(req.url()).pathname.startsWith('/api/')) {
      seen.push({ path: new URL(req.url()).pathname, body: req.postData() ? JSON.parse(req.postData()) : undefined });
    }
  });
  return seen;
}

// Runs action and waits for the PATCH it sends to be answered; then waits a little for any
// further request the action might (wrongly) send.
async function saved(page, action) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PATCH'),
    action(),
  ]);
  await sleep(300);
  return res;
}

async function stored(user) {
  const res = await rig.api('GET', '/api/repos/octocat/Hello-World', { token: user });
  assert.equal(res.status, 200);
  return res.json;
}

const checked = (page, id) => page.$eval(`#${id}`, (el) => el.checked);

test('a switch sends one PATCH of the whole record; the page shows the answer', async (t) => {
  const { page, user } = await setUp(t);
  const patches = collect(page, 'PATCH');
  await page.goto(rig.url('/octocat/Hello-World/edit'));
  await page.waitForFunction(() => document.querySelector('#hooks-push') && document.querySelector('#hooks-push').checked);
  assert.equal(await checked(page, 'hooks-pull-request'), true);
  assert.equal(text(await page.textContent('.toolbar .breadcrumb')), 'octocat / Hello-World');
  assert.equal(await page.getAttribute('.toolbar .breadcrumb .icon-home', 'href'), '/octocat/Hello-World');

  const res = await saved(page, () => page.click('label[for="hooks-pull-request"]'));
  assert.equal(res.status(), 200);
  assert.equal(patches.length, 1, 'one PATCH');
  const body = patches[0].body;
  assert.equal(patches[0].path, '/api/repos/octocat/Hello-World');
  assert.deepEqual(body.hooks, { push: true, pull_request: false, tags: false });
  // The whole record as the page held it.
  for (const key of ['full_name', 'owner', 'name', 'clone_url', 'timeout', 'trusted', 'permissions', 'keypair']) {
    assert.ok(key in body, `the body carries ${key}`);
  }
  assert.equal(await checked(page, 'hooks-pull-request'), false);
  let repo = await stored(user);
  assert.deepEqual([repo.hooks.push, repo.hooks.pull_request], [true, false]);

  await saved(page, () => page.click('label[for="hooks-push"]'));
  assert.equal(patches.length, 2);
  assert.deepEqual(patches[1].body.hooks, { push: false, pull_request: false, tags: false });
  repo = await stored(user);
  assert.deepEqual([repo.hooks.push, repo.hooks.pull_request], [false, false]);

  // Trusted, an administrator's switch.
  await saved(page, () => page.click('label[for="trusted"]'));
  assert.equal(patches.length, 3);
  assert.equal(patches[2].body.trusted, true);
  assert.equal((await stored(user)).trusted, true);
  assert.equal(await checked(page, 'trusted'), true);
});

test('an administrator saves the slider as a whole number of minutes when it loses the focus, 0 included', async (t) => {
  const { page, user } = await setUp(t);
  const patches = collect(page, 'PATCH');
  await page.goto(rig.url('/octocat/Hello-World/edit'));
  await page.waitForSelector('section h2:text-is("Admin settings")');
  await page.waitForFunction(() => document.querySelector('#timeout').value === '60');
  assert.equal(text(await page.textContent('.slider-label')), '60 minutes');
  assert.deepEqual(
    await page.$eval('#timeout', (el) => [el.min, el.max, el.step]),
    ['0', '900', '1'],
  );

  await page.focus('#timeout');
  await page.keyboard.press('Home');
  assert.equal(text(await page.textContent('.slider-label')), '0 minutes');
  await sleep(200);
  assert.equal(patches.length, 0, 'nothing is saved while the slider has the focus');
  await saved(page, () => page.keyboard.press('Tab'));
  assert.equal(patches.length, 1);
  assert.equal(patches[0].body.timeout, 0, 'the number 0, not text');
  assert.equal((await stored(user)).timeout, 0);
  assert.equal(text(await page.textContent('.slider-label')), '0 minutes');
  await rig.screenshot(page, 'settings-admin', { fullPage: true });

  for (const [key, expected] of [['End', 900], ['ArrowLeft', 899]]) {
    await page.focus('#timeout');
    await page.keyboard.press(key);
    await saved(page, () => page.click('section h2:text-is("Badges")'));
    assert.equal(patches[patches.length - 1].body.timeout, expected, key);
    assert.equal((await stored(user)).timeout, expected, key);
  }
});

test('a repository administrator who is no system administrator sees no admin settings', async (t) => {
  const { page, user } = await setUp(t, { admin: false });
  const patches = collect(page, 'PATCH');
  await page.goto(rig.url('/octocat/Hello-World/edit'));
  await page.waitForFunction(() => document.querySelector('#hooks-push') && document.querySelector('#hooks-push').checked);
  await page.waitForSelector('header .user-name:has-text("+hubot")');
  assert.deepEqual(
    await page.$$eval('section h2', (hs) => hs.map((h) => h.textContent.trim())),
    ['Settings', 'Badges', 'Public Key'],
  );
  assert.equal(await page.locator('#trusted').count(), 0);
  assert.equal(await page.locator('#timeout').count(), 0);
  assert.equal(await page.locator('header a[href="/users"]').count(), 0, 'no users icon for a non-administrator');
  await saved(page, () => page.click('label[for="hooks-push"]'));
  assert.equal(patches.length, 1);
  assert.equal((await stored(user)).hooks.push, false);
  await rig.screenshot(page, 'settings-user', { fullPage: true });
});

test('badges and the feed are addressed from the page\'s origin; the public key is shown', async (t) => {
  const { page, user } = await setUp(t);
  await page.goto(rig.url('/octocat/Hello-World/edit'));
  await page.waitForFunction(() => {
    const key = document.querySelector('#public-key');
    return key !== null && key.textContent.startsWith('ssh-rsa ');
  });
  const origin = rig.server;
  const markdown = await page.textContent('#badge-markdown');
  const feed = await page.textContent('#badge-ccmenu');
  assert.equal(markdown, `[![Build Status](${origin}/api/badges/octocat/Hello-World/status.svg)](${origin}/octocat/Hello-World)`);
  assert.equal(feed, `${origin}/api/badges/octocat/Hello-World/cc.xml`);
  assert.equal((await page.textContent('#public-key')).trim(), (await stored(user)).keypair.public.trim());
  // The addresses answer (the feed once the repository has a build).
  const hook = await rig.deliverHook('octocat', 'Hello-World', { yaml: 'image: kelpo/kelpo-build:latest\nscript:\n  - true\n' });
  assert.equal(hook.status, 200, hook.text);
  for (const address of [`${origin}/api/badges/octocat/Hello-World/status.svg`, feed]) {
    const res = await fetch(address);
    assert.equal(res.status, 200, address);
  }
  // The history page behind the badge's link is the repository's.
  await page.goto(`${origin}/octocat/Hello-World`);
  await page.waitForURL(rig.url('/octocat/Hello-World'));
});

test('the settings page watches and unwatches the repository', async (t) => {
  const { page, user } = await setUp(t);
  await page.goto(rig.url('/octocat/Hello-World/edit'));
  await page.waitForSelector('.toolbar button[title="Unwatch"]');
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/unwatch')),
    page.click('.toolbar button[title="Unwatch"]'),
  ]);
  await page.waitForSelector('.toolbar button[title="Watch"]');
  assert.equal((await rig.api('GET', '/api/user/repos', { token: user })).json, null);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/watch')),
    page.click('.toolbar button[title="Watch"]'),
  ]);
  await page.waitForSelector('.toolbar button[title="Unwatch"]');
  assert.equal((await rig.api('GET', '/api/user/repos', { token: user })).json.length, 1);
});

async function lines(page) {
  return page.$$eval('.row-env', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
}

test('private variables: sorted by name, "$" names hidden and kept, the last value of a name wins, no name stores nothing', async (t) => {
  const { page, user } = await setUp(t);
  const set = await rig.api('PATCH', '/api/repos/octocat/Hello-World', {
    token: user,
    body: { params: { $SECRET: 'hidden', ZED: 'z' } },
  });
  assert.equal(set.status, 200);
  const patches = collect(page, 'PATCH');
  await page.goto(rig.url('/octocat/Hello-World/edit/env'));
  await page.waitForSelector('.row-env');
  assert.deepEqual(await lines(page), ['export ZED=z']);
  assert.equal(await page.getAttribute('.toolbar .breadcrumb .icon-home', 'href'), '/octocat/Hello-World/edit');
  assert.equal(await page.getAttribute('input[name="key"]', 'placeholder'), 'FOO');
  assert.equal(await page.getAttribute('input[name="value"]', 'placeholder'), 'BAR');

  const add = async (key, value, submit = () => page.click('button.btn-add')) => {
    if (key !== undefined) await page.fill('input[name="key"]', key);
    if (value !== undefined) await page.fill('input[name="value"]', value);
    await saved(page, submit);
  };
  await add('FOO', 'one');
  assert.deepEqual(await lines(page), ['export FOO=one', 'export ZED=z']);
  assert.equal(await page.inputValue('input[name="key"]'), '', 'the form is emptied');
  assert.equal(await page.inputValue('input[name="value"]'), '');
  await add('FOO', 'two');
  assert.deepEqual(await lines(page), ['export FOO=two', 'export ZED=z'], 'FOO twice keeps one line with the last value');
  await add('a_lower', '<b>bold</b> & "quoted"', () => page.press('input[name="value"]', 'Enter'));
  await add('BAR', '');
  assert.deepEqual(await lines(page), ['export BAR=', 'export FOO=two', 'export ZED=z', 'export a_lower=<b>bold</b> & "quoted"']);
  assert.equal(await page.locator('.row-env b').count(), 0, 'values are text');
  assert.equal(patches.length, 4);
  assert.deepEqual(patches[3].body.params, { $SECRET: 'hidden', ZED: 'z', FOO: 'two', a_lower: '<b>bold</b> & "quoted"', BAR: '' });
  await rig.screenshot(page, 'env', { fullPage: true });

  // An untouched or emptied name stores nothing and sends nothing.
  await page.fill('input[name="value"]', 'lonely');
  await page.click('button.btn-add');
  await page.fill('input[name="key"]', '   ');
  await page.click('button.btn-add');
  await sleep(500);
  assert.equal(patches.length, 4, 'no PATCH without a name');

  await saved(page, () => page.locator('.row-env', { hasText: 'FOO=two' }).locator('button.btn-remove').click());
  assert.deepEqual(await lines(page), ['export BAR=', 'export ZED=z', 'export a_lower=<b>bold</b> & "quoted"']);
  const params = (await stored(user)).params;
  assert.deepEqual(params, { $SECRET: 'hidden', BAR: '', ZED: 'z', a_lower: '<b>bold</b> & "quoted"' });

  await page.reload();
  await page.waitForSelector('.row-env');
  assert.deepEqual(await lines(page), ['export BAR=', 'export ZED=z', 'export a_lower=<b>bold</b> & "quoted"']);
});

test('removal deletes the repository without a further question and lands on the dashboard', async (t) => {
  const { page, user } = await setUp(t);
  await page.goto(rig.url('/octocat/Hello-World/delete'));
  await page.waitForSelector('section.section-danger');
  assert.equal(text(await page.textContent('section.section-danger')), 'Delete Warning: this action cannot be undone.');
  assert.equal(text(await page.textContent('.toolbar .breadcrumb')), 'octocat / Hello-World');
  await rig.screenshot(page, 'delete');
  page.on('dialog', (d) => assert.fail(`a dialog asked: ${d.message()}`));
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/api/repos/octocat/Hello-World')),
    page.click('section.section-danger button'),
  ]);
  await page.waitForURL(rig.url('/'));
  await page.waitForSelector('section a.row[href="/new"]');
  assert.equal(await page.locator('section a.row.build-row').count(), 0);
  assert.equal((await rig.api('GET', '/api/repos/octocat/Hello-World', { token: user })).status, 404);
  assert.deepEqual(await rig.hooks('octocat', 'Hello-World'), [], 'the hook is gone from GitHub');
});
