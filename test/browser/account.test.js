'use strict';
// The profile with its personal tokens, and the administration of user accounts.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { test, Rig } = require('./lib');

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

const REMINDER = "Make sure to copy your new personal access token now. You won't be able to see it again!";
const text = (s) => s.replace(/\s+/g, ' ').trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function tokenRows(page) {
  return page.$$eval('table tbody tr.token-row', (rows) =>
    rows.map((r) => Array.from(r.querySelectorAll('td')).map((td) => td.textContent.replace(/\s+/g, ' ').trim())),
  );
}

// A fresh datastore with one user, octocat, whose profile page is open (no tokens yet).
async function freshProfile(t) {
  await rig.fresh();
  const octocat = await rig.addUser('octocat', { email: 'octocat@github.com' });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/profile'));
  await page.waitForSelector('p.notice');
  return { octocat, page };
}

test('profile: the account, "No Personal Tokens Exist", a new token\'s hash shown once, revoking', async (t) => {
  const { octocat, page } = await freshProfile(t);
  assert.equal(text(await page.textContent('.toolbar .breadcrumb')), 'Profile');
  assert.deepEqual(
    await page.$$eval('section:first-of-type .row', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim())),
    ['Login octocat', 'Email octocat@github.com'],
  );
  assert.equal(text(await page.textContent('p.notice')), 'No Personal Tokens Exist');
  assert.equal(await page.locator('table').count(), 0);
  await rig.screenshot(page, 'profile-no-tokens');

  await page.fill('input[name="label"]', '<em>ci & co');
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/user/tokens')),
    page.click('button:has-text("Create")'),
  ]);
  assert.equal(created.status(), 200);
  const hash = (await created.json()).hash;
  await page.waitForSelector('table tr.token-hash');
  assert.equal(await page.locator('p.notice').count(), 0, 'the table replaces the notice');
  assert.deepEqual(
    await page.$$eval('table thead th', (ths) => ths.map((th) => th.textContent.trim())),
    ['Label', 'Issued', ''],
  );
  assert.deepEqual(await tokenRows(page), [['<em>ci & co', 'a few seconds ago', 'delete']]);
  assert.equal(await page.locator('table em').count(), 0, 'the label is text');
  assert.equal(text(await page.textContent('tr.token-hash p')), REMINDER);
  assert.equal(await page.textContent('tr.token-hash pre'), hash);
  assert.equal(await page.getAttribute('tr.token-hash td', 'colspan'), '3');
  assert.equal(await page.inputValue('input[name="label"]'), '', 'the input is emptied');
  await rig.screenshot(page, 'profile-new-token');
  // The hash is a working token of the user.
  assert.equal((await rig.api('GET', '/api/user', { token: hash })).status, 200);

  await page.fill('input[name="label"]', 'deploy');
  await page.press('input[name="label"]', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('tr.token-row').length === 2);

  await page.reload();
  await page.waitForSelector('table tr.token-row');
  assert.deepEqual((await tokenRows(page)).map((r) => r[0]), ['<em>ci & co', 'deploy']);
  assert.equal(await page.locator('tr.token-hash').count(), 0, 'after a reload the hash is gone');
  assert.equal((await page.content()).includes(hash), false);
  await rig.screenshot(page, 'profile');

  const [revoked] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().includes('/api/user/tokens/')),
    page.locator('tr.token-row', { hasText: '<em>ci & co' }).locator('button').click(),
  ]);
  assert.equal(revoked.status(), 200, `${revoked.url()}: ${JSON.stringify(await rig.host.requests())}`);
  await page.waitForFunction(() => document.querySelectorAll('tr.token-row').length === 1);
  const after = (await rig.api('GET', '/api/user', { token: hash })).status;
  assert.ok(after === 401 || after === 403, `the revoked token is refused (${after})`);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/api/user/tokens/deploy')),
    page.click('tr.token-row button'),
  ]);
  await page.waitForSelector('p.notice');
  assert.equal((await rig.api('GET', '/api/user/tokens', { token: octocat })).json, null);
});

test('profile: a token whose label holds a slash, and one made with no label, are revoked from the page', async (t) => {
  const { octocat, page } = await freshProfile(t);

  const hashes = [];
  for (const label of ['ci/deploy', '']) {
    await page.fill('input[name="label"]', label);
    const [created] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/user/tokens')),
      page.click('button:has-text("Create")'),
    ]);
    assert.equal(created.status(), 200, `creating "${label}"`);
    hashes.push((await created.json()).hash);
  }
  await page.reload();
  await page.waitForSelector('table tr.token-row');
  const labels = (await tokenRows(page)).map((r) => r[0]);
  assert.deepEqual([...labels].sort(), ['', 'ci/deploy']);
  await rig.screenshot(page, 'profile-slash-and-empty-labels');

  const paths = { 'ci/deploy': '/api/user/tokens/ci%2Fdeploy', '': '/api/user/tokens/' };
  for (const label of labels) {
    const path = paths[label];
    const [revoked] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().includes('/api/user/tokens/')),
      page.locator('tr.token-row button').first().click(),
    ]);
    assert.equal(new URL(revoked.url()).pathname, path);
    assert.equal(revoked.status(), 200, `revoking "${label}"`);
  }
  await page.waitForSelector('p.notice');
  assert.equal((await rig.api('GET', '/api/user/tokens', { token: octocat })).json, null);
  for (const hash of hashes) {
    const status = (await rig.api('GET', '/api/user', { token: hash })).status;
    assert.ok(status === 401 || status === 403, `a revoked token is refused (${status})`);
  }
});

async function userRows(page) {
  return page.$$eval('.row.row-user', (rows) =>
    rows.map((r) => ({
      login: r.querySelector('h3').childNodes[0].textContent.trim(),
      admin: r.querySelector('h3 small') ? r.querySelector('h3 small').textContent.trim() : null,
      checked: r.querySelector('.btn-admin').classList.contains('btn-checked'),
      email: r.querySelector('p').textContent.trim(),
      avatar: r.querySelector('img').getAttribute('src'),
    })),
  );
}

test('user administration: add, toggle the admin flag, remove; the own account stays an administrator', async (t) => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat', { email: 'octocat@github.com' });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/'));
  await page.click('header a[href="/users"]');
  await page.waitForURL(rig.url('/users'));
  await page.waitForSelector('.row.row-user');
  assert.equal(text(await page.textContent('.toolbar .breadcrumb')), 'Users');
  assert.equal(await page.getAttribute('input[name="login"]', 'placeholder'), 'i.e. octocat');
  let rows = await userRows(page);
  assert.equal(rows.length, 1);
  assert.deepEqual([rows[0].login, rows[0].admin, rows[0].checked, rows[0].email], ['octocat', 'Admin', true, 'octocat@github.com']);
  // The 48-pixel avatar of the hash of the e-mail address.
  const md5 = crypto.createHash('md5').update('octocat@github.com').digest('hex');
  assert.ok(rows[0].avatar.endsWith(`/avatar/${md5}?s=48&d=mm`), rows[0].avatar);

  const patches = [];
  page.on('request', (req) => {
    if (req.method() === 'PATCH') patches.push({ path: new URL(req.url()).pathname, body: JSON.parse(req.postData()) });
  });

  await page.fill('input[name="login"]', 'hubot');
  const [added] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/users/hubot')),
    page.click('button:has-text("Add User")'),
  ]);
  assert.equal(added.status(), 201);
  await page.waitForFunction(() => document.querySelectorAll('.row.row-user').length === 2);
  rows = await userRows(page);
  assert.deepEqual([rows[1].login, rows[1].admin, rows[1].checked, rows[1].email], ['hubot', null, false, '']);
  assert.equal(await page.inputValue('input[name="login"]'), '');
  assert.equal((await rig.api('GET', '/api/users/hubot', { token: octocat })).status, 200);

  // Another user's flag: flipped on the page and stored.
  const hubotRow = page.locator('.row.row-user', { hasText: 'hubot' });
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PATCH'),
    hubotRow.locator('.btn-admin').click(),
  ]);
  assert.deepEqual(patches[0].path, '/api/users/hubot');
  assert.equal(patches[0].body.admin, true);
  assert.equal(patches[0].body.login, 'hubot');
  await page.waitForSelector('.row.row-user:has-text("hubot") h3 small');
  assert.equal((await rig.api('GET', '/api/users/hubot', { token: octocat })).json.admin, true);
  await rig.screenshot(page, 'users');
  await Promise.all([page.waitForResponse((r) => r.request().method() === 'PATCH'), hubotRow.locator('.btn-admin').click()]);
  assert.equal(patches[1].body.admin, false);
  assert.equal((await rig.api('GET', '/api/users/hubot', { token: octocat })).json.admin, undefined);
  assert.equal((await userRows(page))[1].admin, null);

  // The own flag: sent flipped, kept by the server, and the page then shows what is stored.
  const ownRow = page.locator('.row.row-user', { hasText: 'octocat' });
  await Promise.all([page.waitForResponse((r) => r.request().method() === 'PATCH'), ownRow.locator('.btn-admin').click()]);
  assert.equal(patches[2].path, '/api/users/octocat');
  assert.equal(patches[2].body.admin, false);
  assert.equal((await rig.api('GET', '/api/user', { token: octocat })).json.admin, true);
  await page.waitForSelector('.row.row-user:has-text("octocat") h3 small');
  assert.equal((await userRows(page))[0].checked, true);

  // Removing another account; the own one is refused and stays.
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/api/users/hubot')),
    hubotRow.locator('.btn-remove').click(),
  ]);
  await page.waitForFunction(() => document.querySelectorAll('.row.row-user').length === 1);
  assert.equal((await rig.api('GET', '/api/users/hubot', { token: octocat })).status, 404);
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/api/users/octocat')),
    ownRow.locator('.btn-remove').click(),
  ]);
  assert.equal(refused.status(), 403);
  await sleep(300);
  assert.deepEqual((await userRows(page)).map((r) => r.login), ['octocat']);
  assert.equal(new URL(page.url()).pathname, '/users');
});

test('user administration is for administrators: no header icon, an empty page for others, the login page for visitors', async (t) => {
  await rig.fresh({ open: true });
  await rig.addUser('octocat');
  const hubot = await rig.addUser('hubot');
  const page = await rig.page(t);
  await rig.useToken(page, hubot);
  await page.goto(rig.url('/'));
  await page.waitForSelector('header .user-name:has-text("+hubot")');
  assert.equal(await page.locator('header a[href="/users"]').count(), 0);
  assert.equal(await page.locator('header a[href="/profile"]').count(), 2, 'the settings icon and the login');

  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/users')),
    page.goto(rig.url('/users')),
  ]);
  assert.equal(refused.status(), 403);
  await page.waitForSelector('input[name="login"]');
  await sleep(300);
  assert.equal(new URL(page.url()).pathname, '/users', 'a 403 leaves the page where it is');
  assert.equal(await page.locator('.row.row-user').count(), 0);
  await rig.screenshot(page, 'users-refused');

  const visitor = await rig.page(t);
  await visitor.goto(rig.url('/users'));
  await visitor.waitForURL(rig.url('/login'));
});
