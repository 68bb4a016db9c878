'use strict';
// The dashboard of watched repositories, and activating a repository from the add page.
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
const NOTE =
  'Register your repository with Kelpo to enable automated testing. Note that Kelpo will attempt to add a ' +
  'post-commit hook to your repository. This may require administrative access.';
const ALERT =
  'There was an error adding your repository. Please ensure the repository exists and you have admin privileges.';

const text = (s) => s.replace(/\s+/g, ' ').trim();

test('the dashboard lists the watched repositories by full name with their clone addresses, as text', async (t) => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  await rig.addRepo('octocat', 'Spoon-Knife', { permissions: [[octocat, ADMIN]] });
  await rig.addRepo('Codertocat', 'Hello-World', {
    permissions: [[octocat, ADMIN]],
    repo: { clone_url: 'https://github.com/<b>Codertocat</b>/Hello-World.git' },
  });
  await rig.addRepo('octocat', 'Hello-World', { permissions: [[octocat, ADMIN]] });
  for (const [owner, name] of [['octocat', 'Spoon-Knife'], ['Codertocat', 'Hello-World'], ['octocat', 'Hello-World']]) {
    await rig.activate(octocat, owner, name);
  }
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/'));
  await page.waitForSelector('section a.row.build-row');

  const rows = page.locator('section a.row.build-row');
  assert.equal(await rows.count(), 3);
  const seen = [];
  for (let i = 0; i < 3; i++) {
    const row = rows.nth(i);
    seen.push([await row.getAttribute('href'), text(await row.locator('h3').textContent()), await row.locator('p').textContent()]);
    assert.equal(await row.locator('.icon.icon-repo').count(), 1);
  }
  assert.deepEqual(seen, [
    ['/Codertocat/Hello-World', 'Codertocat / Hello-World', 'https://github.com/<b>Codertocat</b>/Hello-World.git'],
    ['/octocat/Hello-World', 'octocat / Hello-World', 'https://github.com/octocat/Hello-World.git'],
    ['/octocat/Spoon-Knife', 'octocat / Spoon-Knife', 'https://github.com/octocat/Spoon-Knife.git'],
  ]);
  assert.equal(await page.locator('section b').count(), 0, 'the clone address is not read as markup');
  assert.equal(await page.locator('.toolbar .menu a[href="/new"]').count(), 1);
  assert.equal(await page.locator('a.row[href="/new"]').count(), 0, 'no empty-state row beside repositories');
  await rig.screenshot(page, 'dashboard');

  await rows.nth(1).click();
  await page.waitForURL(rig.url('/octocat/Hello-World'));
});

test('an empty dashboard points to the add page', async (t) => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/'));
  const empty = page.locator('section a.row[href="/new"]');
  await empty.waitFor();
  assert.equal(text(await empty.textContent()), 'No Repositories Activate a repository to follow its builds here');
  await rig.screenshot(page, 'dashboard-empty');
  await page.click('.toolbar .menu a[href="/new"]');
  await page.waitForURL(rig.url('/new'));
  assert.equal(text(await page.textContent('.add-note')), NOTE);
});

test('the add page activates a repository and shows its history; refusals show the alert', async (t) => {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  await rig.addRepo('octocat', 'Hello-World', { permissions: [[octocat, ADMIN]] });
  await rig.addRepo('Codertocat', 'Spoon-Knife', { permissions: [[octocat, { pull: true, push: true, admin: false }]] });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/new'));
  await page.waitForSelector('input[name="slug"]');
  assert.equal(text(await page.textContent('.toolbar .breadcrumb')), 'Add Repository');
  assert.equal(await page.locator('.toolbar .menu > *').count(), 0, 'no menu');
  assert.equal(text(await page.textContent('.add-note')), NOTE);
  assert.equal(await page.locator('.alert-error').count(), 0);
  assert.ok((await page.getAttribute('input[name="slug"]', 'placeholder')).includes('/'));
  assert.equal(await page.getAttribute('a.btn-text', 'href'), '/');
  await rig.screenshot(page, 'add');

  await page.fill('input[name="slug"]', 'octocat/Hello-World');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/repos/octocat/Hello-World')),
    page.click('button:has-text("Add")'),
  ]);
  assert.equal(answer.status(), 200);
  await page.waitForURL(rig.url('/octocat/Hello-World'));
  assert.equal((await rig.api('GET', '/api/repos/octocat/Hello-World', { token: octocat })).status, 200);
  assert.equal((await rig.hooks('octocat', 'Hello-World')).length, 1, 'the hook is installed');

  // Already active (409), not an administrator on GitHub (403), unknown to GitHub (404).
  for (const [slug, status] of [['octocat/Hello-World', 409], ['Codertocat/Spoon-Knife', 403], ['octocat/Nowhere', 404]]) {
    await page.goto(rig.url('/new'));
    await page.waitForSelector('input[name="slug"]');
    await page.fill('input[name="slug"]', slug);
    const [refused] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/api/repos/${slug}`)),
      page.press('input[name="slug"]', 'Enter'),
    ]);
    assert.equal(refused.status(), status, slug);
    await page.waitForSelector('.alert-error');
    assert.equal(text(await page.textContent('.alert-error')), ALERT, slug);
    assert.equal(new URL(page.url()).pathname, '/new', slug);
    if (status === 409) await rig.screenshot(page, 'add-refused');
  }
  assert.equal((await rig.api('GET', '/api/repos/Codertocat/Spoon-Knife', { token: octocat })).status, 404);
});
