'use strict';
// The application shell in the browser: token pick-up, request authorisation, the 401 rule,
// client routes served by the server, event streams closed on a route change, every asset
// from /static/ on loopback, and the page frame at two widths.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, Rig } = require('./lib');

const OWNER = 'Codertocat';
const STATIC = path.resolve(__dirname, '../../cmd/kelpo-server/static');
const ADMIN = { pull: true, push: true, admin: true };

let rig;
before(async () => {
  rig = await Rig.start();
});
after(async () => {
  await rig.stop();
});

// A fresh server with octocat signed in (administrator) and OWNER/name activated.
async function site({ repos = [], isPrivate = false } = {}) {
  await rig.fresh();
  const octocat = await rig.addUser('octocat');
  for (const name of repos) {
    await rig.addRepo(OWNER, name, { isPrivate, permissions: [[octocat, ADMIN]] });
    await rig.activate(octocat, OWNER, name);
  }
  return octocat;
}

const stored = (page) => page.evaluate(() => window.localStorage.getItem('access_token'));
const clientPath = (page) => page.evaluate(() => window.location.pathname + window.location.search + window.location.hash);
const apiRequests = (page, p) =>
  page.record.requests.filter((r) => new URL(r.url).pathname === p);

// Runs fn(injector, done) inside the page's application.
function inApp(page, fn, arg) {
  return page.evaluate(
    ([source, a]) => {
      const injector = window.angular.element(document.documentElement).injector();
      // eslint-disable-next-line no-new-func
      return new Function('injector', 'arg', `return (${source})(injector, arg);`)(injector, a);
    },
    [fn.toString(), arg],
  );
}

// Waits until the application shows route p (the view slot filled).
async function waitForRoute(page, p) {
  await page.waitForFunction((want) => window.location.pathname === want, p, { timeout: 30000 });
  await page.waitForLoadState('networkidle');
}

test('token pick-up: "/#access_token=...&x=y" stores the decoded token and leaves the address at "/"', async (t) => {
  const octocat = await site();
  const cases = [
    // The session token as the server writes it, and then a value that needs decoding.
    { name: 'session token', fragment: `access_token=${octocat.token}&x=y`, want: octocat.token, signedIn: true },
    { name: 'escaped value', fragment: 'x=y&access_token=a%2Fb%3Dc%20d%26e&z=1', want: 'a/b=c d&e', signedIn: false },
    { name: 'escaped name', fragment: 'access%5Ftoken=v%2B1', want: 'v+1', signedIn: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const page = await rig.page(tt);
      const entries = await page.evaluate(() => window.history.length);
      await page.goto(rig.url(`/#${c.fragment}`));
      await page.waitForLoadState('networkidle');
      assert.equal(await stored(page), c.want);
      const user = apiRequests(page, '/api/user');
      assert.ok(user.length >= 1, 'the current user was asked for');
      // The token was stored before the first request was made.
      assert.equal(user[0].headers.authorization, `Bearer ${c.want}`);
      // The fragment and the query are gone (a token the server rejects may move on to /login).
      assert.deepEqual(await page.evaluate(() => [window.location.search, window.location.hash]), ['', '']);
      if (c.signedIn) {
        assert.equal(await clientPath(page), '/');
        await page.waitForSelector('header .user-name');
        assert.equal((await page.textContent('header .user-name')).trim(), '+octocat');
      }
      // The address was replaced, not pushed: no history entry of the page holds the token.
      if ((await page.evaluate(() => window.location.pathname)) === '/login') {
        // A rejected token went on to the login page: the entry before it is the bare "/".
        assert.equal(await page.evaluate(() => window.history.length), entries + 2);
        const previous = await page.evaluate(
          () =>
            new Promise((resolve) => {
              window.addEventListener('popstate', () => resolve(window.location.pathname + window.location.search + window.location.hash), { once: true });
              window.history.back();
            }),
        );
        assert.equal(previous, '/');
      } else {
        assert.equal(await page.evaluate(() => window.history.length), entries + 1);
      }
    });
  }
});

test('"/login#error=access_denied" stores nothing', async (t) => {
  await site();
  const page = await rig.page(t);
  await page.goto(rig.url('/login#error=access_denied'));
  await page.waitForLoadState('networkidle');
  assert.equal(await stored(page), null);
  assert.equal(await page.evaluate(() => window.location.pathname), '/login');
  assert.equal(await page.evaluate(() => window.localStorage.length), 0);
});

test('signing in through /authorize and GitHub ends on the dashboard with the token stored', async (t) => {
  await rig.fresh();
  const github = await rig.addAccount('octocat');
  const page = await rig.page(t);
  const token = await rig.signInBrowser(page, github);
  assert.ok(token && token.split('.').length === 3, `a signed token: ${token}`);
  await page.waitForSelector('header .user-name');
  assert.equal(await clientPath(page), '/');
  assert.equal((await page.textContent('header .user-name')).trim(), '+octocat');
  const me = await rig.api('GET', '/api/user', { token });
  assert.equal(me.json.login, 'octocat');
});

test('signed out, requests carry "Bearer null" and streams "?access_token=null", which the server treats as anonymous', async (t) => {
  await site({ repos: ['Hello-World'] }); // public
  await rig.addRepo(OWNER, 'Secret', { isPrivate: true });
  const page = await rig.page(t);
  const from = await rig.host.mark();
  await page.goto(rig.url('/'));
  await page.waitForLoadState('networkidle');
  // The services' own requests (the dashboard's list goes on to /login).
  await inApp(page, (injector) => injector.get('repos').list().catch(() => {}));
  await inApp(page, (injector) => injector.get('builds').list('Codertocat/Hello-World'));
  await waitForRoute(page, '/login');

  for (const p of ['/api/user', '/api/user/repos', '/api/repos/Codertocat/Hello-World/builds']) {
    const sent = apiRequests(page, p);
    assert.ok(sent.length >= 1, `${p} was requested`);
    for (const r of sent) assert.equal(r.headers.authorization, 'Bearer null', p);
  }
  // The server saw them as anonymous requests: 401, not a malformed token's 400 or 500.
  await rig.host.waitForRequest({ method: 'GET', path: '/api/user', status: 401 }, { from });
  await rig.host.waitForRequest({ method: 'GET', path: '/api/user/repos', status: 401 }, { from });
  await rig.host.waitForRequest({ method: 'GET', path: '/api/repos/Codertocat/Hello-World/builds', status: 200 }, { from });

  // Both stream clients, opened by the services themselves.
  const streams = page.waitForResponse((r) => r.url().includes('/api/stream/Codertocat/Secret'));
  await inApp(page, (injector) => {
    injector.get('repos').subscribe('Codertocat/Secret', () => {});
  });
  assert.equal((await streams).status(), 401, 'an anonymous follower of a private repository');
  const publicStream = page.waitForResponse((r) => r.url().includes('/api/stream/Codertocat/Hello-World?'));
  await inApp(page, (injector) => {
    injector.get('repos').subscribe('Codertocat/Hello-World', () => {});
  });
  assert.equal((await publicStream).status(), 200, 'an anonymous follower of a public repository');
  const logStream = page.waitForResponse((r) => r.url().includes('/api/stream/Codertocat/Hello-World/3/1'));
  await inApp(page, (injector) => {
    injector.get('logs').subscribe('Codertocat/Hello-World', 3, 1, () => {});
  });
  assert.equal((await logStream).status(), 404, 'no build 3');

  const urls = page.record.requests.filter((r) => r.url.includes('/api/stream/')).map((r) => new URL(r.url));
  assert.deepEqual(
    urls.map((u) => u.pathname + u.search),
    [
      '/api/stream/Codertocat/Secret?access_token=null',
      '/api/stream/Codertocat/Hello-World?access_token=null',
      '/api/stream/Codertocat/Hello-World/3/1?access_token=null',
    ],
  );
  for (const r of page.record.requests.filter((x) => x.url.includes('/api/stream/'))) {
    assert.equal(r.resourceType, 'eventsource');
  }
});

test('a 401 on GET /api/user stays on the page; a 401 on any other request goes to /login', async (t) => {
  await site();
  // Service operations of the application (the caller sees the failure either way).
  const cases = [
    { call: 'users.getCurrent', path: '/api/user', wantPath: '/settings.html' },
    { call: 'repos.list', path: '/api/user/repos', wantPath: '/login' },
    { call: 'tokens.list', path: '/api/user/tokens', wantPath: '/login' },
    { call: 'users.list', path: '/api/users', wantPath: '/login' },
  ];
  for (const c of cases) {
    await t.test(c.call, async (tt) => {
      const page = await rig.page(tt);
      // A path no route matches: an empty view (no page frame, no template) and no requests.
      await page.goto(rig.url('/settings.html'));
      await page.waitForLoadState('networkidle');
      assert.equal(await clientPath(page), '/settings.html');
      assert.equal(await page.$('header'), null, 'an empty view');
      assert.deepEqual(page.record.requests.filter((r) => /\/(api|static\/scripts\/views)\//.test(r.url)), []);
      const status = await inApp(page, (injector, call) => {
        const [service, operation] = call.split('.');
        return injector.get(service)[operation]().then(
          () => 'resolved',
          (rejection) => rejection.status,
        );
      }, c.call);
      assert.equal(status, 401, 'the caller sees the failure');
      assert.deepEqual(apiRequests(page, c.path).map((r) => r.method), ['GET']);
      if (c.wantPath === '/login') await waitForRoute(page, '/login');
      else await page.waitForTimeout(500);
      assert.equal(await page.evaluate(() => window.location.pathname), c.wantPath);
    });
  }

  await t.test('an anonymous visitor of the dashboard ends on /login', async (tt) => {
    const page = await rig.page(tt);
    await page.goto(rig.url('/'));
    await waitForRoute(page, '/login');
    assert.ok(apiRequests(page, '/api/user/repos').length >= 1, 'the dashboard asked for the repositories');
  });
});

test('reloading a job address (four segments) is answered with the shell and shows the job page', async (t) => {
  const octocat = await site({ repos: ['Hello-World'] });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  const template = '/static/scripts/views/build_out.html';
  for (const load of ['first load', 'reload']) {
    const before = page.record.requests.length;
    const res = load === 'reload' ? await page.reload() : await page.goto(rig.url('/Codertocat/Hello-World/1/2'));
    assert.equal(res.status(), 200, load);
    assert.match(res.headers()['content-type'], /^text\/html/, load);
    assert.match(await res.text(), /ng-app="kelpo"/, `${load}: the shell page`);
    await page.waitForLoadState('networkidle');
    assert.equal(await clientPath(page), '/Codertocat/Hello-World/1/2', load);
    const fetched = page.record.requests.slice(before).map((r) => new URL(r.url).pathname);
    assert.ok(fetched.includes(template), `${load}: the job view's template was loaded (${fetched.join(', ')})`);
    const params = await inApp(page, (injector) => injector.get('$route').current.params);
    assert.deepEqual(params, { owner: 'Codertocat', name: 'Hello-World', number: '1', step: '2' });
  }
});

test('a repository address with one trailing "/" more is redirected to the route', async (t) => {
  const octocat = await site({ repos: ['Hello-World'] });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  const cases = [
    { from: '/Codertocat/Hello-World/', to: '/Codertocat/Hello-World', controller: 'BuildsCtrl' },
    { from: '/Codertocat/Hello-World/edit/', to: '/Codertocat/Hello-World/edit', controller: 'RepoEditCtrl' },
    { from: '/profile/', to: '/profile', controller: 'UserCtrl' },
  ];
  for (const c of cases) {
    const res = await page.goto(rig.url(c.from));
    assert.equal(res.status(), 200, `${c.from}: the server answers the shell`);
    await waitForRoute(page, c.to);
    const controller = await inApp(page, (injector) => injector.get('$route').current.controller);
    assert.equal(controller, c.controller, c.from);
  }
});

test('a route change closes the open repository event stream (the server sees it end)', async (t) => {
  const octocat = await site({ repos: ['Hello-World'], isPrivate: true });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/'));
  await waitForRoute(page, '/');

  const from = await rig.host.mark();
  const opened = page.waitForResponse((r) => r.url().includes('/api/stream/Codertocat/Hello-World'));
  await inApp(page, (injector) => {
    window.__events = [];
    injector.get('repos').subscribe('Codertocat/Hello-World', (build) => window.__events.push(build));
  });
  assert.equal((await opened).status(), 200);
  // Open for as long as nothing closes it.
  await page.waitForTimeout(500);
  assert.equal((await rig.host.output(from)).includes('closed event stream'), false, 'the stream is still open');

  await page.click('header a.menu-item[href="/profile"]');
  await waitForRoute(page, '/profile');
  await rig.host.waitForOutput('closed event stream', { from });
  const ended = await rig.host.waitForRequest({ method: 'GET', path: '/api/stream/Codertocat/Hello-World' }, { from });
  assert.equal(ended.status, 200);

  // A build announced afterwards reaches no callback.
  const delivered = await rig.deliverHook(OWNER, 'Hello-World', { yaml: 'build:\n  image: golang:1.4\n  commands:\n    - go test\n' });
  assert.equal(delivered.status, 200, delivered.text);
  await rig.waitForBuild(octocat, OWNER, 'Hello-World', 1);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => window.__events), []);
  await rig.settle(octocat, OWNER, 'Hello-World', 1);
});

const docker = process.env.KELPO_TEST_DOCKER;
const needDocker = !docker && process.env.CI !== 'true' ? 'no test Docker Engine (KELPO_TEST_DOCKER); run through scripts/run-tests' : false;

test('a route change closes a running job\'s live log stream (the server sees it end)', { skip: needDocker }, async (t) => {
  assert.ok(docker, 'KELPO_TEST_DOCKER is not set under CI');
  const octocat = await site({ repos: ['Hello-World'], isPrivate: true });
  const yaml = 'build:\n  image: golang:1.4\n  commands:\n    - go test\nmatrix:\n  KELPO_TEST:\n    - out=live-log-begins sleep=120\n';
  const delivered = await rig.deliverHook(OWNER, 'Hello-World', { yaml });
  assert.equal(delivered.status, 200, delivered.text);
  t.after(async () => {
    await rig.api('DELETE', '/api/repos/Codertocat/Hello-World/builds/1', { token: octocat });
    await rig.settle(octocat, OWNER, 'Hello-World', 1);
  });

  // The job runs once its container does.
  const deadline = Date.now() + 90000;
  for (;;) {
    const build = await rig.api('GET', '/api/repos/Codertocat/Hello-World/builds/1', { token: octocat });
    if (build.json && build.json.jobs && build.json.jobs[0].status === 'running') break;
    assert.ok(Date.now() < deadline, `the job did not start: ${build.text}\n${await rig.host.output()}`);
    await new Promise((r) => setTimeout(r, 200));
  }

  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  await page.goto(rig.url('/'));
  await waitForRoute(page, '/');
  const from = await rig.host.mark();
  let status = 0;
  for (let i = 0; i < 100 && status !== 200; ++i) {
    const opened = page.waitForResponse((r) => r.url().includes('/api/stream/Codertocat/Hello-World/1/1'));
    await inApp(page, (injector) => {
      window.__log = '';
      injector.get('logs').subscribe('Codertocat/Hello-World', 1, 1, (text) => {
        window.__log += text;
      });
    });
    status = (await opened).status();
    if (status !== 200) await page.waitForTimeout(300);
  }
  assert.equal(status, 200);
  await page.waitForFunction(() => window.__log.includes('tick'), null, { timeout: 30000 });
  const logged = (await rig.host.requests(from)).filter((r) => r.status === 200 && r.path === '/api/stream/Codertocat/Hello-World/1/1');
  assert.equal(logged.length, 0, 'the live log is still open');

  await page.click('header a.menu-item[href="/profile"]');
  await waitForRoute(page, '/profile');
  await rig.host.waitForRequest({ method: 'GET', path: '/api/stream/Codertocat/Hello-World/1/1', status: 200 }, { from });
  const build = await rig.api('GET', '/api/repos/Codertocat/Hello-World/builds/1', { token: octocat });
  assert.equal(build.json.jobs[0].status, 'running', 'the stream ended before its job');
});

// The application's own files as the source tree holds them, plus the generated bundle.
function appFiles(dir = STATIC, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) out.push(...appFiles(path.join(dir, entry.name), `${rel}/`));
    else out.push(rel);
  }
  return out.sort();
}

test('every asset and library answers from /static/ and nothing leaves loopback', async (t) => {
  const octocat = await site({ repos: ['Hello-World'] });
  const page = await rig.page(t);
  await rig.useToken(page, octocat);
  const failed = [];
  page.on('requestfailed', (r) => failed.push(`${r.url()}: ${r.failure() && r.failure().errorText}`));
  page.record.requests.length = 0;
  page.record.responses.length = 0;
  await page.goto(rig.url('/'));
  await waitForRoute(page, '/');
  await page.evaluate(() => document.fonts.ready);

  // What the shell loaded: on the server, below /static/ (but the page and the API), all 200.
  const server = new URL(rig.server);
  for (const r of page.record.requests) {
    const u = new URL(r.url);
    assert.equal(u.host, server.host, r.url);
    if (r.resourceType === 'document' || u.pathname.startsWith('/api/')) continue;
    assert.ok(u.pathname.startsWith('/static/'), `${r.url} (${r.resourceType}) is not below /static/`);
  }
  for (const r of page.record.responses) {
    if (new URL(r.url).pathname.startsWith('/static/')) assert.equal(r.status, 200, r.url);
  }
  assert.deepEqual(failed, []);
  const kinds = new Set(page.record.requests.map((r) => r.resourceType));
  for (const kind of ['script', 'stylesheet', 'font']) assert.ok(kinds.has(kind), `a ${kind} was loaded`);

  // The libraries the views are written for, at their versions, and every font face used.
  const versions = await page.evaluate(() => ({ angular: window.angular.version.full, moment: window.moment.version }));
  assert.deepEqual(versions, { angular: '1.3.15', moment: '2.6.0' });
  const faces = await page.evaluate(() => {
    const out = [];
    document.fonts.forEach((f) => out.push(`${f.family} ${f.weight} ${f.status}`));
    return out;
  });
  assert.ok(faces.length > 0);
  for (const f of faces.filter((x) => x.endsWith(' error'))) assert.fail(`font face failed to load: ${f}`);

  // Every file of the application, the bundle, and every address the style sheets name
  // answer 200 from the server; the application's files byte for byte as in the source tree.
  const files = [...appFiles(), 'scripts/kelpo.min.js'];
  const results = await page.evaluate(async (paths) => {
    const out = {};
    for (const p of paths) {
      const res = await fetch(`/static/${p}`);
      const body = new Uint8Array(await res.arrayBuffer());
      out[p] = { status: res.status, type: res.headers.get('content-type'), body: Array.from(body) };
    }
    return out;
  }, files);
  for (const f of files) {
    assert.equal(results[f].status, 200, f);
    if (f === 'scripts/kelpo.min.js') continue;
    assert.ok(Buffer.from(results[f].body).equals(fs.readFileSync(path.join(STATIC, f))), `${f} is served as it is`);
  }
  const bundle = [
    'kelpo.js', 'services/builds.js', 'services/feed.js', 'services/logs.js', 'services/repos.js',
    'services/tokens.js', 'services/users.js', 'filters/filter.js', 'filters/gravatar.js', 'filters/time.js',
    'controllers/builds.js', 'controllers/commits.js', 'controllers/repos.js', 'controllers/users.js', 'term.js',
  ].map((p) => fs.readFileSync(path.join(STATIC, 'scripts', p)));
  assert.ok(Buffer.from(results['scripts/kelpo.min.js'].body).equals(Buffer.concat(bundle)), 'kelpo.min.js is the concatenation');

  // Every address the shell and its style sheets name: the page's own links and scripts and
  // every url() of an ordinary rule answer 200; every font face has its web formats (woff2,
  // woff) answering 200. Older fallback formats a face also names are listed for the report.
  const named = await page.evaluate(async () => {
    const urls = (text, base) =>
      [...text.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)]
        .map((m) => m[1])
        .filter((u) => !u.startsWith('data:'))
        .map((u) => new URL(u, base).href);
    const answer = async (u) => (await fetch(u.split('#')[0])).status;
    const plain = [];
    const faces = [];
    for (const el of document.querySelectorAll('link[rel=stylesheet], link[rel=icon], script[src]')) {
      plain.push(el.href || el.src);
    }
    for (const sheet of document.styleSheets) {
      if (!sheet.href) continue; // the framework's own inline rules
      for (const rule of sheet.cssRules) {
        if (rule instanceof CSSFontFaceRule) {
          faces.push({ family: rule.style.getPropertyValue('font-family'), src: urls(rule.style.getPropertyValue('src'), sheet.href) });
        } else {
          plain.push(...urls(rule.cssText, sheet.href));
        }
      }
    }
    const out = { plain: [], faces: [] };
    for (const u of plain) out.plain.push({ url: u, status: await answer(u) });
    for (const f of faces) {
      const src = [];
      for (const u of f.src) src.push({ url: u, status: await answer(u) });
      out.faces.push({ family: f.family, src });
    }
    return out;
  });
  assert.ok(named.plain.length > 10, `${named.plain.length} addresses`);
  assert.ok(named.faces.length > 2, `${named.faces.length} font faces`);
  for (const r of [...named.plain, ...named.faces.flatMap((f) => f.src)]) {
    assert.ok(new URL(r.url).pathname.startsWith('/static/'), r.url);
  }
  assert.deepEqual(named.plain.filter((r) => r.status !== 200).map((r) => `${r.status} ${r.url}`), []);
  for (const f of named.faces) {
    const web = f.src.filter((r) => /\.woff2?(?:[?#]|$)/.test(new URL(r.url).pathname));
    assert.ok(web.length > 0, `${f.family} names a web font file`);
    assert.deepEqual(web.filter((r) => r.status !== 200).map((r) => r.url), [], `${f.family}'s web font files`);
  }
  const fallbacks = named.faces.flatMap((f) => f.src).filter((r) => r.status !== 200);
  if (fallbacks.length) t.diagnostic(`fallback font files named but not served: ${fallbacks.map((r) => r.url).join(' ')}`);
  page.assertLoopback();
});

test('the page frame at 1280 and at 800 pixels wide', async (t) => {
  const octocat = await site({ repos: ['Hello-World'] });
  const frames = {};
  for (const width of [1280, 800]) {
    const page = await rig.page(t, { width, height: 600 });
    await rig.useToken(page, octocat);
    await page.goto(rig.url('/'));
    await waitForRoute(page, '/');
    await page.waitForSelector('header .user-name');
    await page.evaluate(() => document.fonts.ready);
    frames[width] = await page.evaluate(() => {
      const box = (sel) => {
        const el = document.querySelector(sel);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        return { x: r.x, y: r.y, w: r.width, h: r.height, bg: s.backgroundColor, position: s.position, float: s.cssFloat };
      };
      const links = [...document.querySelectorAll('header a')].map((a) => ({
        cls: a.className,
        href: a.getAttribute('href'),
        target: a.getAttribute('target'),
        text: a.textContent.trim(),
        float: getComputedStyle(a).cssFloat,
      }));
      const glyph = getComputedStyle(document.querySelector('header .menu-item i'), '::before');
      return {
        body: getComputedStyle(document.body).backgroundColor,
        header: box('header'),
        logo: box('header .logo'),
        toolbar: box('.toolbar'),
        section: box('article > section'),
        links,
        glyphFont: glyph.fontFamily,
        glyphLoaded: document.fonts.check(`20px ${glyph.fontFamily}`),
      };
    });
    const f = frames[width];
    assert.equal(f.body, 'rgb(245, 245, 245)', `${width}: page background`);
    assert.equal(f.header.h, 60, `${width}: header height`);
    assert.equal(f.header.w, width, `${width}: header spans the window`);
    assert.equal(f.logo.float, 'left');
    assert.equal(f.logo.w, 33);
    assert.equal(f.toolbar.h, 56);
    assert.equal(f.toolbar.y, 60, 'the toolbar is below the header');
    assert.equal(f.toolbar.bg, 'rgb(66, 66, 66)');
    assert.equal(f.toolbar.position, 'sticky');
    assert.ok(f.section.y >= 116, 'the article is below the toolbar');
    assert.match(f.glyphFont, /Material-Design-Iconic-Font/);
    assert.ok(f.glyphLoaded, 'the icon font is loaded');
    // The header's links in markup order: logo, settings, users (administrator), help, login.
    assert.deepEqual(
      f.links.map((l) => l.href),
      ['/', '/profile', '/users', f.links[3].href, '/profile'],
    );
    assert.equal(f.links[3].target, '_blank');
    assert.equal(f.links[4].text, '+octocat');
    // Everything but the logo floats right.
    assert.deepEqual(f.links.map((l) => l.float), ['left', 'right', 'right', 'right', 'right']);
    await rig.screenshot(page, `frame-${width}`);
  }
  // Narrow windows: the article's content starts higher.
  assert.ok(frames[800].section.y < frames[1280].section.y, `first section at ${frames[800].section.y} and ${frames[1280].section.y}`);
});
