'use strict';
// Shared set-up of the build view tests: a signed-in administrator, an activated repository,
// builds steered through the test image's KELPO_TEST directives, and a record of the event
// streams' messages in the page.
const assert = require('node:assert/strict');

const OWNER = 'Codertocat';
const NAME = 'Hello-World';
const FULL = `${OWNER}/${NAME}`;

// A fresh server with octocat signed in (token in the page's storage) and the repository
// activated. The page records every event-stream message (see recordStreams).
async function begin(rig, t, { width = 1280, height = 800 } = {}) {
  await rig.fresh();
  const user = await rig.addUser('octocat');
  await rig.addRepo(OWNER, NAME, { permissions: [[user, { pull: true, push: true, admin: true }]] });
  await rig.activate(user, OWNER, NAME);
  const page = await rig.page(t, { width, height });
  await recordStreams(page);
  await rig.useToken(page, user);
  return { user, page };
}

// A .kelpo.yml whose matrix gives one job per entry of directives (the job's KELPO_TEST words),
// with extra axes of one value each.
function matrixYaml(directives, extra = {}) {
  let text = 'image: kelpo/kelpo-build:latest\nscript:\n  - echo hi\nmatrix:\n';
  for (const [key, values] of Object.entries(extra)) {
    text += `  ${key}:\n` + values.map((v) => `    - ${v}\n`).join('');
  }
  text += '  KELPO_TEST:\n' + directives.map((d) => `    - ${d}\n`).join('');
  return text;
}

let pushes = 0;

// Delivers a push of a new commit whose jobs obey directives; the build's number.
async function push(rig, directives, { extra, message } = {}) {
  pushes += 1;
  const sha = (pushes.toString(16) + 'a'.repeat(40)).slice(0, 40);
  const payload = rig.pushPayload(OWNER, NAME, { sha, message: message || `Commit number ${pushes}` });
  const res = await rig.deliverHook(OWNER, NAME, { payload, yaml: matrixYaml(directives, extra) });
  assert.equal(res.status, 200, res.text);
  return res.json.number;
}

// The build as the API has it.
async function build(rig, user, number) {
  const res = await rig.api('GET', `/api/repos/${FULL}/builds/${number}`, { token: user });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

// Waits until the build satisfies done(build).
async function waitForBuild(rig, user, number, done, { timeout = 90000, what = 'the build' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await build(rig, user, number);
    if (done(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what} did not get there: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const finished = (b) => b.status !== 'pending' && b.status !== 'running';

// Wraps the page's EventSource so that every stream's messages are kept in
// window.__streams[url] (in arrival order) and its opening and closing are counted.
async function recordStreams(page) {
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.__streams = {};
    window.__streamLog = [];
    window.__sources = {};
    window.EventSource = function (url, options) {
      const source = new Native(url, options);
      const key = new URL(url, window.location.href).pathname;
      window.__streams[key] = window.__streams[key] || [];
      window.__streamLog.push(['open', key]);
      window.__sources[key] = source;
      source.addEventListener('message', (e) => window.__streams[key].push(e.data));
      const close = source.close.bind(source);
      source.close = () => {
        window.__streamLog.push(['close', key]);
        close();
      };
      return source;
    };
    window.EventSource.prototype = Native.prototype;
  });
}

// Waits until the page's stream of path is open (its answer has begun).
async function streamOpen(page, path, timeout = 15000) {
  await page.waitForFunction((p) => window.__sources[p] && window.__sources[p].readyState === 1, path, { timeout });
}

// The messages that the page received on the stream of path so far.
async function messages(page, path) {
  return page.evaluate((p) => (window.__streams[p] || []).slice(), path);
}

// The status classes of the badges matching selector, in page order.
async function badges(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((el) =>
      ['pending', 'running', 'success', 'failure', 'error', 'killed'].filter((s) => el.classList.contains(s)).join(' '),
    ),
  );
}

// The requests the page made whose path matches re (method GET unless given).
function requested(page, re, method = 'GET') {
  return page.record.requests.filter((r) => r.method === method && re.test(new URL(r.url).pathname));
}

module.exports = {
  OWNER,
  NAME,
  FULL,
  begin,
  matrixYaml,
  push,
  build,
  waitForBuild,
  finished,
  recordStreams,
  messages,
  streamOpen,
  badges,
  requested,
};
