'use strict';
// The build history of a repository: rows of builds that a push brings, kept current by the
// repository's event stream while the page stays open.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { test, Rig } = require('./lib');
const { FULL, begin, push, waitForBuild, finished, messages, streamOpen, badges, requested } = require('./builds-common');

const AMBER = 'rgb(255, 215, 64)';
const GREEN = 'rgb(102, 187, 106)';
const RED = 'rgb(239, 83, 80)';

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

const colour = (page, selector) =>
  page.$eval(selector, (el) => getComputedStyle(el).backgroundColor);

test('a push delivered to the hook shows up on the open history page and follows its build', async (t) => {
  const { user, page } = await begin(rig, t);
  await page.goto(rig.url(`/${FULL}`));
  await page.getByText('This repository has no builds yet.').waitFor();
  await rig.screenshot(page, 'history-empty');
  await streamOpen(page, `/api/stream/${FULL}`);

  // The server does not announce a new build: its row comes with the run.
  const first = await push(rig, ['pause=3 out=done']);
  const row = page.locator('a.build-row');
  await page.locator('a.build-row .build-num.running').waitFor({ timeout: 60000 });
  assert.equal(await row.count(), 1);
  assert.equal(await colour(page, 'a.build-row .build-num'), AMBER);
  await page.locator('a.build-row .build-num.success').waitFor({ timeout: 60000 });
  assert.equal(await colour(page, 'a.build-row .build-num'), GREEN);
  assert.equal(await row.count(), 1, 'the finished build replaced its running row');
  assert.equal(await page.getByText('This repository has no builds yet.').count(), 0);

  // A second, failing build goes on top.
  const second = await push(rig, ['pause=2 exit=1']);
  await page.locator('a.build-row .build-num.failure').waitFor({ timeout: 60000 });
  assert.equal(await row.count(), 2);
  assert.deepEqual(await badges(page, 'a.build-row .build-num'), ['failure', 'success']);
  assert.equal(await colour(page, 'a.build-row .build-num.failure'), RED);
  assert.deepEqual(await row.evaluateAll((els) => els.map((a) => a.getAttribute('href'))), [
    `/${FULL}/${second}`,
    `/${FULL}/${first}`,
  ]);
  const stored = await waitForBuild(rig, user, second, finished);
  const top = row.first();
  assert.equal((await top.locator('h3').textContent()).trim(), stored.head_commit.message);
  assert.equal((await top.locator('.build-number').textContent()).trim(), `# ${second}`);
  const line = (await top.locator('p').textContent()).replace(/\s+/g, ' ').trim();
  assert.equal(line, `${stored.head_commit.author.login} pushed to master a few seconds ago`);
  assert.deepEqual(await top.locator('p em').allTextContents(), [stored.head_commit.author.login, 'master']);

  // All of it without a reload: the shell and the list were loaded once.
  assert.equal(page.record.requests.filter((r) => r.resourceType === 'document' && new URL(r.url).pathname === `/${FULL}`).length, 1);
  assert.equal(requested(page, new RegExp(`^/api/repos/${FULL}/builds$`)).length, 1);
  await rig.screenshot(page, 'history');

  // A row leads to the build's page.
  await top.click();
  await page.waitForURL(rig.url(`/${FULL}/${second}`));
});

test('an event before the list arrived changes nothing; a list of null is an empty history; a new number adds a row', async (t) => {
  const { page } = await begin(rig, t);
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(`**/api/repos/${FULL}/builds`, async (route) => {
    await held;
    await route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: 'null' });
  });
  await page.goto(rig.url(`/${FULL}`));
  await streamOpen(page, `/api/stream/${FULL}`);

  const number = await push(rig, ['pause=3']);
  await page.waitForFunction((p) => (window.__streams[p] || []).some((m) => JSON.parse(m).status === 'running'), `/api/stream/${FULL}`, { timeout: 60000 });
  // The empty history may show only until the build's next event adds its row (a few seconds,
  // less on a busy machine): the page notes the rows there were when it first showed.
  await page.evaluate(() => {
    const look = () => {
      if (window.__rowsWhenEmpty === undefined && document.body.textContent.includes('This repository has no builds yet.')) {
        window.__rowsWhenEmpty = document.querySelectorAll('a.build-row').length;
      }
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
    look();
  });
  release();
  await page.waitForFunction(() => window.__rowsWhenEmpty !== undefined);
  assert.equal(await page.evaluate(() => window.__rowsWhenEmpty), 0, 'the running event came before the list and was dropped');

  await page.locator('a.build-row .build-num.success').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('a.build-row').count(), 1);
  assert.equal(await page.locator('a.build-row').getAttribute('href'), `/${FULL}/${number}`);
  assert.equal(await page.getByText('This repository has no builds yet.').count(), 0);
  const events = (await messages(page, `/api/stream/${FULL}`)).map((m) => JSON.parse(m).status);
  assert.equal(events.at(-1), 'success', events.join());
});

test('the commit history controller, not loaded by the shell, runs the history as its own', async (t) => {
  const { user, page } = await begin(rig, t);
  const first = await push(rig, ['out=one']);
  await waitForBuild(rig, user, first, finished);

  // The shell as it is loads no commits.js.
  await page.goto(rig.url(`/${FULL}`));
  await page.locator('a.build-row').waitFor();
  assert.equal(requested(page, /\/commits\.js$/).length, 0);

  // The same page with the history route handing its view to CommitsCtrl.
  await page.route(`**/${FULL}`, async (route) => {
    if (route.request().resourceType() !== 'document') return route.continue();
    const res = await route.fetch();
    const html = (await res.text()).replace(
      /(<script[^>]*controllers\/builds\.js[^>]*><\/script>)/,
      '$1<script src="/static/scripts/controllers/commits.js"></script>',
    );
    assert.match(html, /controllers\/commits\.js/);
    await route.fulfill({ response: res, body: html });
  });
  await page.route('**/static/scripts/kelpo.js', async (route) => {
    const res = await route.fetch();
    const js = (await res.text()).replace("controller: 'BuildsCtrl'", "controller: 'CommitsCtrl'");
    assert.match(js, /CommitsCtrl/);
    await route.fulfill({ response: res, body: js });
  });
  await page.goto(rig.url(`/${FULL}`));
  await page.locator('a.build-row .build-num.success').waitFor();
  assert.equal(requested(page, /\/commits\.js$/).length, 1);
  assert.deepEqual(page.record.console.filter((m) => /CommitsCtrl/.test(m.text)), [], 'the controller is registered');
  await streamOpen(page, `/api/stream/${FULL}`);
  const second = await push(rig, ['pause=2 exit=1']);
  await page.locator('a.build-row .build-num.failure').waitFor({ timeout: 60000 });
  assert.deepEqual(await badges(page, 'a.build-row .build-num'), ['failure', 'success']);
  assert.equal(await page.locator('a.build-row').first().getAttribute('href'), `/${FULL}/${second}`);
});
