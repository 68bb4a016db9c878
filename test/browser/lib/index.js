'use strict';
// The browser test rig: one test host (fake GitHub + kelpo-server) and one headless chromium
// per test file, with helpers for accounts, repositories, sign-in, hooks and screenshots.
// See test/browser/README.md.
const http = require('node:http');
const nodeTest = require('node:test');
const { Host, parseRequests } = require('./host');
const { launchChromium, findChromium } = require('./chromium');
const { openPage, screenshot, screenshotDir, isLoopback, AVATAR_PATH } = require('./page');

let codes = 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rigs running in this file and the pages each test opened: what a failing test shows.
const rigs = new Set();
const pagesOf = new WeakMap();
const OUTPUT_TAIL_LINES = 150;

// node:test's test(name[, options], fn). When fn fails, first a full-page screenshot of each
// page the test opened ("<file>-failed-<n>.png") and the last lines of each server's output go
// to the record, so that a failure seen only elsewhere (CI) shows what page and server did.
function test(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  return nodeTest.test(name, options, async (t) => {
    try {
      return await fn(t);
    } catch (err) {
      await leaveTraces(t);
      throw err;
    }
  });
}

async function leaveTraces(t) {
  let n = 0;
  for (const page of pagesOf.get(t) || []) {
    if (page.isClosed()) continue;
    const file = await screenshot(page, `failed-${++n}`, { fullPage: true }).catch(() => null);
    if (file) console.error(`the page at ${page.url()} when the test failed: ${file}`);
  }
  for (const rig of rigs) {
    const out = await rig.host.output().catch((err) => `(no output: ${err.message})`);
    const lines = out.split('\n');
    console.error(`--- the last ${OUTPUT_TAIL_LINES} lines of the server's output ---`);
    console.error(lines.slice(-OUTPUT_TAIL_LINES).join('\n'));
    console.error('--- end of the server\'s output ---');
  }
}

// Every string in value with "octocat/Hello-World" (and its parts) moved to owner/name.
function moveRepo(value, owner, name) {
  if (typeof value === 'string') {
    return value.replace(/octocat\/Hello-World/g, `${owner}/${name}`);
  }
  if (Array.isArray(value)) return value.map((v) => moveRepo(v, owner, name));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = moveRepo(v, owner, name);
    return out;
  }
  return value;
}

class Rig {
  constructor(host, browser) {
    this.host = host;
    this.browser = browser;
  }

  // Starts the host and the browser (call in a before hook).
  static async start(options = {}) {
    const host = await Host.start(options);
    let browser;
    try {
      browser = await launchChromium();
    } catch (err) {
      await host.stop();
      throw err;
    }
    const rig = new Rig(host, browser);
    rigs.add(rig);
    return rig;
  }

  // Ends both (call in an after hook).
  async stop() {
    rigs.delete(this);
    await this.browser.close().catch(() => {});
    await this.host.stop();
  }

  get server() {
    return this.host.server;
  }
  // An absolute address on the server: url('/octocat/Hello-World').
  url(p = '/') {
    return this.host.server + p;
  }

  // A fresh server on a fresh database and a fresh fake GitHub (see Host.restart).
  async fresh(options = {}) {
    return this.host.restart(options);
  }

  // --- the fake GitHub ---

  // A GitHub account behind the access token: get-user.json with login (and email, name,
  // id) replaced, and one primary verified e-mail. Returns the access token.
  async addAccount(login, { token = `gh-${login}`, email = `${login}@example.com`, name, id, user: extra = {} } = {}) {
    const user = { ...this.host.testdata('get-user.json'), login, email, ...extra };
    if (name !== undefined) user.name = name;
    if (id !== undefined) user.id = id;
    const emails = email ? [{ email, verified: true, primary: true, visibility: 'public' }] : [];
    await this.host.control('POST', '/github/accounts', { token, user, emails });
    return token;
  }

  // addAccount and a sign-in through the server's OAuth flow (so the server stores the user;
  // the first user of a fresh server is its administrator, later ones need `open: true`
  // unless added by an administrator). Returns {login, github, token}: the GitHub access
  // token and the session token.
  async addUser(login, options = {}) {
    const github = await this.addAccount(login, options);
    const token = await this.host.signIn(github);
    return { login, github, token };
  }

  // A repository at the fake GitHub: get-repo.json moved to owner/name, with private and
  // default branch "master", plus repo's members; permissions: {github token: {pull, push,
  // admin}} (a user object from addUser works as key holder too: [[user, perms]]).
  async addRepo(owner, name, { isPrivate = false, permissions = {}, repo = {} } = {}) {
    const base = moveRepo(this.host.testdata('get-repo.json'), owner, name);
    const record = {
      ...base,
      name,
      full_name: `${owner}/${name}`,
      owner: { ...base.owner, login: owner },
      private: isPrivate,
      default_branch: 'master',
      ...repo,
    };
    const perms = Array.isArray(permissions)
      ? Object.fromEntries(permissions.map(([u, p]) => [typeof u === 'string' ? u : u.github, p]))
      : permissions;
    await this.host.control('POST', '/github/repos', { owner, name, repo: record, permissions: perms });
    return record;
  }

  // The file the server reads at ref (".kelpo.yml" at a commit sha).
  async setFile(owner, name, filePath, ref, content) {
    await this.host.control('POST', '/github/files', { owner, name, path: filePath, ref, content });
  }

  async hooks(owner, name) {
    return this.host.control('GET', `/github/hooks?owner=${encodeURIComponent(owner)}&name=${encodeURIComponent(name)}`);
  }
  async statuses(owner, name) {
    return this.host.control('GET', `/github/statuses?owner=${encodeURIComponent(owner)}&name=${encodeURIComponent(name)}`);
  }

  // --- the server's API from the test (not the browser) ---

  // {status, headers, text, json}; token: a session token (or a user from addUser).
  async api(method, p, { token, body, headers = {} } = {}) {
    const h = { ...headers };
    const t = token && typeof token === 'object' ? token.token : token;
    if (t) h.Authorization = `Bearer ${t}`;
    if (body !== undefined) h['Content-Type'] = 'application/json';
    const res = await fetch(this.url(p), {
      method,
      headers: h,
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'manual',
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, text, json };
  }

  // Activates owner/name as user (the server installs its hook at the fake GitHub); returns
  // the repository record the server answered. Fails on any status but 200.
  async activate(user, owner, name) {
    const res = await this.api('POST', `/api/repos/${owner}/${name}`, { token: user });
    if (res.status !== 200) {
      throw new Error(`activating ${owner}/${name} answered ${res.status}:\n${await this.host.output()}`);
    }
    return res.json;
  }

  // GitHub's push payload (test/testdata/github/push.json) moved to owner/name, branch and sha.
  pushPayload(owner, name, { branch = 'master', sha, message } = {}) {
    const push = this.host.testdata('github/push.json');
    push.ref = `refs/heads/${branch}`;
    push.repository.name = name;
    push.repository.full_name = `${owner}/${name}`;
    push.repository.owner.login = owner;
    push.repository.owner.name = owner;
    if (sha) {
      push.after = sha;
      push.head_commit.id = sha;
      push.commits[0].id = sha;
    }
    if (message !== undefined) {
      push.head_commit.message = message;
      push.commits[0].message = message;
    }
    return push;
  }

  // Delivers a hook to the address the server installed on owner/name, as GitHub does
  // (event "push" by default; payload: pushPayload's unless given). yaml: the ".kelpo.yml"
  // served for the head commit first. Returns {status, text, json}.
  async deliverHook(owner, name, { event = 'push', payload, yaml } = {}) {
    const hooks = await this.hooks(owner, name);
    if (!Array.isArray(hooks) || hooks.length === 0) throw new Error(`${owner}/${name} has no hook installed`);
    const body = payload || this.pushPayload(owner, name);
    if (yaml !== undefined) {
      const sha = body.head_commit ? body.head_commit.id : body.after;
      await this.setFile(owner, name, '.kelpo.yml', sha, yaml);
    }
    const res = await fetch(hooks[hooks.length - 1].config.url, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-GitHub-Event': event,
        'X-GitHub-Delivery': '72d3162e-cc78-11e3-81ab-4c9367dc0958',
        'User-Agent': 'GitHub-Hookshot/044aadd',
      },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, text, json };
  }

  // Waits until build number of owner/name has ended (neither pending nor running); the build.
  async waitForBuild(user, owner, name, number, { timeout = 120000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const res = await this.api('GET', `/api/repos/${owner}/${name}/builds/${number}`, { token: user });
      const status = res.json && res.json.status;
      if (res.status === 200 && status !== 'pending' && status !== 'running') return res.json;
      if (Date.now() > deadline) throw new Error(`build ${number} of ${owner}/${name} did not end: ${res.text}`);
      await sleep(200);
    }
  }

  // The test Docker Engine's containers (GET /containers/json?all=1), [] without an engine.
  async containers() {
    const host = process.env.KELPO_TEST_DOCKER || '';
    if (!host.startsWith('unix://')) return [];
    return new Promise((resolve, reject) => {
      const req = http.request(
        { socketPath: host.slice('unix://'.length), path: '/v1.41/containers/json?all=1' },
        (res) => {
          let text = '';
          res.on('data', (c) => (text += c));
          res.on('end', () => {
            try {
              resolve(JSON.parse(text));
            } catch (err) {
              reject(err);
            }
          });
        },
      );
      req.on('error', reject);
      req.end();
    });
  }

  // Waits until the build has ended and the server removed its containers, so that a later
  // fresh() (which kills the server) leaves nothing behind on the engine. The build.
  async settle(user, owner, name, number, { timeout = 120000 } = {}) {
    const build = await this.waitForBuild(user, owner, name, number, { timeout });
    const ids = (build.jobs || []).map((j) => j.id).filter((id) => id !== undefined);
    const deadline = Date.now() + timeout;
    for (;;) {
      const left = (await this.containers()).filter((c) =>
        (c.Names || []).some((n) => ids.some((id) => n === `/kelpo-${id}` || n.startsWith(`/kelpo-${id}-`))),
      );
      if (left.length === 0) return build;
      if (Date.now() > deadline) throw new Error(`containers left: ${left.map((c) => c.Names).join(', ')}`);
      await sleep(200);
    }
  }

  // --- the browser ---

  // A page that stays on loopback (see page.js); closed when the test t ends.
  async page(t, options) {
    const page = await openPage(t, this.browser, options);
    if (!pagesOf.has(t)) pagesOf.set(t, []);
    pagesOf.get(t).push(page);
    return page;
  }

  // Signs in through the real flow in the browser: the server's /authorize, the fake GitHub's
  // authorization page and back to "/#access_token=". githubToken: an account's access token
  // (or a user from addUser). Returns the stored session token once the shell stored it.
  async signInBrowser(page, githubToken) {
    const access = githubToken && typeof githubToken === 'object' ? githubToken.github : githubToken;
    const code = `browser-code-${process.pid}-${++codes}`;
    await this.host.control('POST', '/github/codes', { code, access_token: access });
    await page.goto(this.url('/authorize'));
    await page.waitForFunction(() => window.localStorage.getItem('access_token') !== null, null, { timeout: 30000 });
    return page.evaluate(() => window.localStorage.getItem('access_token'));
  }

  // Stores the session token (or a user's) in the server origin's local storage without the
  // application running (on a page of the server that is not the shell); the next load of the
  // shell is signed in.
  async useToken(page, token) {
    const t = token && typeof token === 'object' ? token.token : token;
    await page.goto(this.url('/static/rig-no-such-file'));
    await page.evaluate((value) => window.localStorage.setItem('access_token', value), t);
  }

  // Writes <screenshot dir>/<test file>-<name>.png; its path.
  async screenshot(page, name, options) {
    return screenshot(page, name, options);
  }
}

module.exports = {
  test,
  Rig,
  Host,
  parseRequests,
  launchChromium,
  findChromium,
  openPage,
  screenshot,
  screenshotDir,
  isLoopback,
  AVATAR_PATH,
};
