'use strict';
// The test host process (kelpo_browser_host): a fake GitHub and the real kelpo-server, scripted
// over the host's loopback control API.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// "[HTTP] <time> | 200 | 1.2ms | 127.0.0.1 | GET     /api/user" -> {status, method, path}.
const REQUEST_LINE = /\[HTTP\][^|]*\|\s*(\d{3})\s*\|[^|]*\|[^|]*\|\s*([A-Z]+)\s+(\S*)/;

function parseRequests(output) {
  const out = [];
  for (const line of output.split('\n')) {
    const m = REQUEST_LINE.exec(line);
    if (m) out.push({ status: Number(m[1]), method: m[2], path: m[3], line });
  }
  return out;
}

function matches(want, value) {
  if (want === undefined) return true;
  if (want instanceof RegExp) return want.test(value);
  return want === value;
}

class Host {
  constructor(child, info) {
    this.child = child;
    this.info = info;
    this.exited = false;
    child.on('exit', () => {
      this.exited = true;
    });
  }

  // Spawns the host and waits for its JSON line. binary: KELPO_BROWSER_HOST by default.
  static async start({ binary = process.env.KELPO_BROWSER_HOST, timeout = 60000 } = {}) {
    if (!binary) throw new Error('KELPO_BROWSER_HOST is not set (run the test through ctest)');
    const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const info = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('the test host printed nothing in time')), timeout);
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the test host ended (status ${code}) before starting: ${text}`));
      });
      child.stdout.on('data', (chunk) => {
        text += chunk;
        const nl = text.indexOf('\n');
        if (nl < 0) return;
        clearTimeout(timer);
        child.removeAllListeners('exit');
        let parsed;
        try {
          parsed = JSON.parse(text.slice(0, nl));
        } catch {
          return reject(new Error(`the test host printed no JSON: ${text}`));
        }
        if (parsed.error) return reject(new Error(`the test host did not start: ${parsed.error}`));
        resolve(parsed);
      });
    });
    // The host must not keep a finished test process alive; closing stdin stops it.
    child.unref();
    child.stdout.unref();
    child.stdin.unref();
    return new Host(child, info);
  }

  get server() {
    return this.info.server;
  }
  get github() {
    return this.info.github;
  }

  // One control request; the answer's JSON, or an Error with the host's message.
  async control(method, route, body) {
    const res = await fetch(this.info.control + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
    if (!res.ok) {
      const err = new Error(`control ${method} ${route}: ${res.status} ${data && data.error ? data.error : text}`);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  // A fresh kelpo-server on a fresh database, and (unless keep_github) a fresh fake GitHub.
  // options: engine ("sqlite" | "postgres"), open, private, orgs, agent_secret, debug,
  // docker_host, env (["NAME=value"]), extra_toml, workdir, keep_github.
  async restart(options = {}) {
    this.info = await this.control('POST', '/restart', options);
    return this.info;
  }

  // The server's whole output (standard output and error) from byte offset from on.
  async output(from = 0) {
    return (await this.control('GET', `/kelpo/output?from=${from}`)).output;
  }
  // The output's length now: a mark to read or wait from.
  async mark() {
    return (await this.control('GET', '/kelpo/output?from=999999999999')).length;
  }
  // Waits until the output after from holds pattern (text or RegExp); returns the output.
  async waitForOutput(pattern, { from = 0, timeout = 20000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const out = await this.output(from);
      if (pattern instanceof RegExp ? pattern.test(out) : out.includes(pattern)) return out;
      if (Date.now() > deadline) {
        throw new Error(`the server's output did not show ${pattern} within ${timeout} ms; it was:\n${out}`);
      }
      await sleep(50);
    }
  }
  // The requests the server logged (after from): [{status, method, path}]. A request is
  // logged once it is answered, so an event stream appears when it ends.
  async requests(from = 0) {
    return parseRequests(await this.output(from));
  }
  // Waits for a logged request matching {method, path, status} (strings, numbers or RegExps).
  async waitForRequest(want, { from = 0, timeout = 20000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const found = (await this.requests(from)).find(
        (r) => matches(want.method, r.method) && matches(want.path, r.path) && matches(want.status, r.status),
      );
      if (found) return found;
      if (Date.now() > deadline) {
        const seen = (await this.requests(from)).map((r) => `${r.status} ${r.method} ${r.path}`);
        throw new Error(`no request ${JSON.stringify(want, (k, v) => (v instanceof RegExp ? String(v) : v))} ` +
          `reached the server within ${timeout} ms; it logged:\n${seen.join('\n')}`);
      }
      await sleep(50);
    }
  }

  // A token signed with the server's secret: kind "s" (session) unless given.
  async token(login, { kind = 's', label = '', issued = 0 } = {}) {
    return (await this.control('POST', '/kelpo/token', { login, kind, label, issued })).token;
  }
  // Signs in with the GitHub access token through the server's OAuth flow (outside the
  // browser); the session token.
  async signIn(accessToken) {
    return (await this.control('POST', '/kelpo/signin', { access_token: accessToken })).token;
  }
  async running() {
    return (await this.control('GET', '/kelpo/running')).running;
  }
  async kill() {
    await this.control('POST', '/kelpo/kill', {});
  }

  // The fake GitHub's records: [{method, path, api_path, raw_query, headers, body}].
  async githubRequests({ method, path: p } = {}) {
    const q = method || p ? `?method=${encodeURIComponent(method || '')}&path=${encodeURIComponent(p || '')}` : '';
    return this.control('GET', `/github/requests${q}`);
  }

  // Reads a file of test/testdata/ ("github/push.json"); a name without "/" is one of
  // test/testdata/github/api/.
  testdata(name) {
    const file = name.includes('/') ? name : `github/api/${name}`;
    return JSON.parse(fs.readFileSync(path.join(this.info.testdata, file), 'utf8'));
  }

  // Ends the host (and with it the server); waits for it to exit.
  async stop() {
    if (this.exited) return;
    const done = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    await done;
    clearTimeout(timer);
  }
}

module.exports = { Host, parseRequests };
