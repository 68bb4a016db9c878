'use strict';
// The page of one job: the live output of a running job (converted, escaped, followed at the
// end on request), the stored log of a finished one, nothing for a pending or killed one.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { test, Rig } = require('./lib');
const { FULL, begin, push, waitForBuild, finished, streamOpen, badges, requested } = require('./builds-common');

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

// Output that a page must show as text: markup, and markup that would run if it were read.
const MARKUP = '<b>bold?</b>';
const TRAP = "<img/src='x'/onerror='window.kelpoXSS=1'>";
const HOSTILE = `out=first-line crlf=crlf-line ansi=32:green-word out=${MARKUP} ansi=31:${TRAP}`;

const term = (page) => page.locator('pre#term');
const termText = (page) => term(page).evaluate((el) => el.textContent);

// The terminal shows the hostile output as text, the colours as spans, no element of its own.
async function assertHostileShown(page) {
  const text = await termText(page);
  assert.match(text, /first-line\ncrlf-line\ngreen-word/, 'a carriage return before a line break leaves no trace');
  assert.ok(text.includes(`${MARKUP}\n`), text);
  assert.ok(text.includes(TRAP), text);
  assert.equal(await page.locator('pre#term b, pre#term img').count(), 0, 'no markup of the output became elements');
  const spans = await page.$$eval('pre#term span', (els) => els.map((s) => [s.getAttribute('style'), s.textContent]));
  assert.ok(spans.some(([style, t]) => style === 'color:#0A0' && t === 'green-word'), JSON.stringify(spans));
  assert.ok(spans.some(([style, t]) => style === 'color:#A00' && t === TRAP), JSON.stringify(spans));
  assert.equal(await page.evaluate(() => window.kelpoXSS), undefined);
}

const atBottom = (page) =>
  page.evaluate(() => Math.abs(window.scrollY + window.innerHeight - document.documentElement.scrollHeight) <= 2);

// Waits until the terminal has grown by another tick of the test image.
async function nextTick(page) {
  const ticks = (await termText(page)).match(/tick \d+/g) || [];
  await page.waitForFunction(
    (n) => (document.getElementById('term').textContent.match(/tick \d+/g) || []).length > n,
    ticks.length,
    { timeout: 10000 },
  );
}

test('a running job streams from the start, escaped and coloured, with the tail toggle; leaving and coming back streams again; a restart streams anew; a finished job reads its stored log once', async (t) => {
  const { user, page } = await begin(rig, t);
  const number = await push(rig, [`${HOSTILE} pause=2 lines=60 sleep=14`]);
  // Opened once the first lines are out, so that they can only come from the stream's start.
  await waitForBuild(rig, user, number, (b) => b.status === 'running', { what: 'the run' });
  await new Promise((r) => setTimeout(r, 1000));
  const streamPath = `/api/stream/${FULL}/${number}/1`;
  await page.goto(rig.url(`/${FULL}/${number}/1`));
  await term(page).waitFor();
  await page.waitForFunction(() => /tick 0/.test(document.getElementById('term').textContent), null, { timeout: 20000 });
  const text = await termText(page);
  assert.match(text, /^kelpo-build: argc=/, 'from the beginning of the output');
  assert.match(text, /line 1\nline 2\nline 3\n/, 'escaped line breaks are line breaks again');
  assert.ok(!/\\[nr]/.test(text), 'no escape pair is left over');
  await assertHostileShown(page);
  assert.deepEqual(await badges(page, '.commit-section .build-num'), ['running']);
  assert.equal(requested(page, /\/logs\//).length, 0, 'a running job does not read the stored log');

  // Tail off: the output grows and the window stays where it is.
  const fab = page.locator('button.fab');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await nextTick(page);
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await rig.screenshot(page, 'job-running');
  await fab.click();
  assert.match(await fab.getAttribute('class'), /\bon\b/);
  await nextTick(page);
  assert.ok(await atBottom(page), 'tail on: a new piece scrolls to the bottom');
  assert.ok((await page.evaluate(() => window.scrollY)) > 0);
  await rig.screenshot(page, 'job-tail');
  await fab.click();
  assert.doesNotMatch(await fab.getAttribute('class'), /\bon\b/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await nextTick(page);
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'tail off again: no scrolling');

  // Leaving closes the stream; coming back streams again from the start.
  const from = await rig.host.mark();
  await page.locator('.breadcrumb a', { hasText: String(number) }).first().click();
  await page.waitForURL(rig.url(`/${FULL}/${number}`));
  await rig.host.waitForRequest({ method: 'GET', path: streamPath }, { from, timeout: 10000 });
  await page.goBack();
  await term(page).waitFor();
  await page.waitForFunction(() => /green-word/.test(document.getElementById('term').textContent), null, { timeout: 20000 });
  assert.match(await termText(page), /^kelpo-build: argc=/);
  await assertHostileShown(page);
  assert.equal(requested(page, new RegExp(`^${streamPath}$`)).length, 2);

  // The job ends with its stream; the terminal keeps what it shows and the toggle goes.
  await page.locator('.commit-section .build-num.success').waitFor({ timeout: 60000 });
  await fab.waitFor({ state: 'detached' });
  assert.match(await termText(page), /kelpo-build: exiting with 0/);

  // A restart from this page runs the job anew, and the page streams it again.
  await page.getByRole('button', { name: 'Restart' }).click();
  await page.getByRole('button', { name: 'Cancel' }).waitFor();
  await page.locator('.commit-section .build-num.running').waitFor({ timeout: 60000 });
  await page.waitForFunction(() => /green-word/.test((document.getElementById('term') || {}).textContent || ''), null, { timeout: 30000 });
  assert.equal(requested(page, new RegExp(`^${streamPath}$`)).length, 3);
  await waitForBuild(rig, user, number, finished);

  // A finished job: its stored log, requested once, converted the same way.
  const again = await rig.page(t);
  await rig.useToken(again, user);
  await again.goto(rig.url(`/${FULL}/${number}/1`));
  await again.locator('pre#term span').first().waitFor();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(requested(again, new RegExp(`^/api/repos/${FULL}/logs/${number}/1$`)).length, 1);
  assert.equal(requested(again, /^\/api\/stream\/.*\/\d+\/\d+$/).length, 0);
  await assertHostileShown(again);
  assert.match(await termText(again), /kelpo-build: exiting with 0\n$/);
  assert.equal(await again.locator('button.fab').count(), 0);
  await rig.screenshot(again, 'job-finished', { fullPage: true });
});

test('a pending job has no terminal until an event reports it running; a killed job shows an empty terminal and asks for nothing', async (t) => {
  const { user, page } = await begin(rig, t);
  // The runner takes one build at a time: the first keeps the next two waiting.
  const busy = await push(rig, ['sleep=6']);
  await waitForBuild(rig, user, busy, (b) => b.status === 'running', { what: 'the first build' });
  const waiting = await push(rig, ['out=second-build-output sleep=3']);
  const killed = await push(rig, ['out=never-printed'], { extra: { go: ['1.4', '1.5'] } });

  await page.goto(rig.url(`/${FULL}/${waiting}/1`));
  await streamOpen(page, `/api/stream/${FULL}`);
  await page.locator('.commit-section .build-num.pending').waitFor();
  assert.equal(await term(page).count(), 0);
  await rig.screenshot(page, 'job-pending');

  const res = await rig.api('DELETE', `/api/repos/${FULL}/builds/${killed}`, { token: user });
  assert.equal(res.status, 200, res.text);

  // The wait ends with the first build; the event of the run brings the terminal and stream.
  await page.waitForFunction(() => /second-build-output/.test((document.getElementById('term') || {}).textContent || ''), null, { timeout: 60000 });
  assert.deepEqual(await badges(page, '.commit-section .build-num'), ['running']);
  assert.equal(requested(page, /\/logs\//).length, 0);

  // The killed build never ran: its job page shows an empty terminal and requests no log.
  const other = await rig.page(t);
  await rig.useToken(other, user);
  await other.goto(rig.url(`/${FULL}/${killed}/2`));
  await other.locator('.commit-section .build-num.killed').waitFor();
  await term(other).waitFor();
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await termText(other), '');
  assert.equal(requested(other, /\/logs\//).length, 0);
  assert.equal(requested(other, /^\/api\/stream\/.*\/\d+\/\d+$/).length, 0);
  // Two jobs: the job's own environment under the commit row.
  assert.deepEqual(await other.locator('.commit-section .sub-build-row h3 div').allTextContents(), ['KELPO_TEST=out=never-printed', 'GO=1.5']);
  assert.equal(await other.locator('.build-actions button').textContent(), 'Restart');
  await rig.screenshot(other, 'job-killed');

  // A step that is no number, or 0, is the first job.
  for (const step of ['abc', '0']) {
    await other.goto(rig.url(`/${FULL}/${killed}/${step}`));
    await other.locator('.commit-section .sub-build-row h3 div').first().waitFor();
    assert.deepEqual(await other.locator('.commit-section .sub-build-row h3 div').allTextContents(), ['KELPO_TEST=out=never-printed', 'GO=1.4'], step);
  }
});
