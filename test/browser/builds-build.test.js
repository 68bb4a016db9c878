'use strict';
// The page of one build: its commit row, one row per job with the job's environment and badge,
// Restart and Cancel, kept current by the repository's event stream.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { test, Rig } = require('./lib');
const { FULL, begin, push, waitForBuild, finished, messages, streamOpen, badges } = require('./builds-common');

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

// Each job row's link, badge status and environment lines.
async function jobRows(page) {
  return page.$$eval('section:not(.commit-section) a.sub-build-row', (rows) =>
    rows.map((a) => ({
      href: a.getAttribute('href'),
      status: a.querySelector('.build-num').className.replace(/build-num|ng-scope|\s+/g, ' ').trim(),
      lines: Array.from(a.querySelectorAll('h3 div')).map((d) => d.textContent),
      number: a.querySelector('.build-number').textContent.trim(),
    })),
  );
}

test('a matrix build: sorted environment lines, a red and a green job badge, the build badge; Restart turns them amber at once', async (t) => {
  const { user, page } = await begin(rig, t);
  const number = await push(rig, ['exit=1', 'out=fine'], { extra: { go: ['1.4'], db: ['pg'], $HIDDEN: ['secret'] } });
  const done = await waitForBuild(rig, user, number, finished);
  assert.equal(done.status, 'failure', JSON.stringify(done));
  assert.equal(done.jobs.length, 2);

  // No event stream at all: whatever changes on the page comes from the answers.
  await page.route('**/api/stream/**', (route) => route.abort());
  await page.goto(rig.url(`/${FULL}/${number}`));
  await page.locator('a.sub-build-row').nth(1).waitFor();

  const rows = await jobRows(page);
  const byDirective = Object.fromEntries(rows.map((r) => [r.lines[0], r]));
  assert.deepEqual(Object.keys(byDirective).sort(), ['KELPO_TEST=exit=1', 'KELPO_TEST=out=fine']);
  for (const [line, status] of [['KELPO_TEST=exit=1', 'failure'], ['KELPO_TEST=out=fine', 'success']]) {
    const row = byDirective[line];
    const job = done.jobs.find((j) => j.environment.KELPO_TEST === line.slice('KELPO_TEST='.length));
    assert.equal(row.status, status, line);
    assert.equal(job.status, status);
    assert.deepEqual(row.lines, [line, 'DB=pg', 'GO=1.4'], 'sorted by key, upper-case keys, "$" keys hidden');
    assert.equal(row.href, `/${FULL}/${number}/${job.number}`);
    assert.equal(row.number, `# ${job.number}`);
  }
  assert.deepEqual(rows.map((r) => r.href), done.jobs.map((j) => `/${FULL}/${number}/${j.number}`), 'in the order of the jobs');
  assert.deepEqual(await badges(page, '.commit-section .build-num'), ['failure']);
  assert.equal((await page.locator('.commit-section h3').textContent()).trim(), done.head_commit.message);
  assert.equal((await page.locator('.commit-section .build-number').textContent()).trim(), `# ${number}`);
  assert.equal(await page.locator('.commit-section a').count(), 0, 'the commit row is no link');
  assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
  await rig.screenshot(page, 'build-matrix', { fullPage: true });

  const restarted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/api/repos/${FULL}/builds/${number}`));
  await page.getByRole('button', { name: 'Restart' }).click();
  assert.equal((await restarted).status(), 202);
  await page.getByRole('button', { name: 'Cancel' }).waitFor();
  assert.deepEqual(await badges(page, '.build-num'), ['pending', 'pending', 'pending']);
  const amber = await page.$$eval('.build-num', (els) => els.map((el) => getComputedStyle(el).backgroundColor));
  assert.deepEqual(amber, ['rgb(255, 215, 64)', 'rgb(255, 215, 64)', 'rgb(255, 215, 64)']);
  assert.equal(await page.getByRole('button', { name: 'Restart' }).count(), 0);
  assert.deepEqual(await messages(page, `/api/stream/${FULL}`), [], 'no event reached the page');
  await rig.screenshot(page, 'build-restarted');
});

test('Cancel of a running build shows it killed from the answer; events of other builds leave the page alone', async (t) => {
  const { page } = await begin(rig, t);
  const number = await push(rig, ['out=started sleep=60']);
  await page.goto(rig.url(`/${FULL}/${number}`));
  await streamOpen(page, `/api/stream/${FULL}`);
  // Opened while it is pending or already running; the running state arrives either way.
  await page.locator('.commit-section .build-num.running').waitFor({ timeout: 60000 });
  assert.deepEqual(await badges(page, 'a.sub-build-row .build-num'), ['running']);
  assert.equal(await page.getByRole('button', { name: 'Restart' }).count(), 0);
  await rig.screenshot(page, 'build-running');

  const cancelled = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith(`/api/repos/${FULL}/builds/${number}`));
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await cancelled).status(), 200);
  await page.getByRole('button', { name: 'Restart' }).waitFor();
  assert.deepEqual(await badges(page, '.build-num'), ['killed', 'killed']);
  await rig.screenshot(page, 'build-cancelled');

  // The next build's events reach this page's stream and change nothing on it.
  const shown = await page.locator('article').innerHTML();
  const other = await push(rig, ['out=other']);
  await page.waitForFunction(
    ([p, n]) => (window.__streams[p] || []).some((m) => { const b = JSON.parse(m); return b.number === n && b.status === 'success'; }),
    [`/api/stream/${FULL}`, other],
    { timeout: 60000 },
  );
  // Events of this build may still come (the runner records the stopped container).
  const own = (await messages(page, `/api/stream/${FULL}`)).map((m) => JSON.parse(m)).filter((b) => b.number === number);
  if (own.length === 0 || own.at(-1).status === 'killed') {
    assert.equal(await page.locator('article').innerHTML(), shown);
  } else {
    assert.deepEqual(await badges(page, '.commit-section .build-num'), [own.at(-1).status]);
  }
  assert.equal((await page.locator('.commit-section .build-number').textContent()).trim(), `# ${number}`);
});

test("a restart's answer read after the build's own events leaves the newer state shown", async (t) => {
  const { user, page } = await begin(rig, t);
  const number = await push(rig, ['out=again sleep=6']);
  await waitForBuild(rig, user, number, finished);
  await page.goto(rig.url(`/${FULL}/${number}`));
  await streamOpen(page, `/api/stream/${FULL}`);
  await page.locator('.commit-section .build-num.success').waitFor();

  // The restart's answer (the build pending) is held back until its events have shown it
  // running, as happens when the answer is slower than the event stream.
  const restartPath = `/api/repos/${FULL}/builds/${number}`;
  await page.route(`**${restartPath}`, async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const answer = await route.fetch();
    await page.locator('.commit-section .build-num.running').waitFor({ timeout: 60000 });
    await route.fulfill({ response: answer });
  });
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(restartPath));
  await page.getByRole('button', { name: 'Restart' }).click();
  const answer = await answered;
  assert.equal(answer.status(), 202);
  assert.equal((await answer.json()).status, 'pending', 'the answer is older than what the page shows');
  await new Promise((r) => setTimeout(r, 500)); // the answer's turn to change the page
  assert.deepEqual(await badges(page, '.commit-section .build-num'), ['running']);
  assert.deepEqual(await badges(page, 'a.sub-build-row .build-num'), ['running']);
  await waitForBuild(rig, user, number, finished);
});
