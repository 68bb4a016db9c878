// The application module and its services, run as the browser runs them (classic scripts in
// one global context) against recording stand-ins for the framework: token pick-up, the
// Authorization header, the routes table, the 401 rule, every service call's method and
// address, the cached current user and the two event-stream clients.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..', '..', '..');
const scripts = path.join(root, 'cmd', 'kelpo-server', 'static', 'scripts');

// kelpo.min.js is these pieces back to back (the build makes it; the asset store's tests check
// that the built file is exactly this).
const MIN_PIECES = [
  'kelpo.js', 'services/builds.js', 'services/feed.js', 'services/logs.js', 'services/repos.js',
  'services/tokens.js', 'services/users.js', 'filters/filter.js', 'filters/gravatar.js',
  'filters/time.js', 'controllers/builds.js', 'controllers/commits.js', 'controllers/repos.js',
  'controllers/users.js', 'term.js'
];

// A stand-in for angular.module('kelpo') that records what the scripts register.
function recordingAngular() {
  const reg = {module: null, configs: [], runs: [], services: {}, controllers: {}, filters: {}};
  const mod = {
    config(fn) {
      reg.configs.push(fn);
      return mod;
    },
    run(fn) {
      reg.runs.push(fn);
      return mod;
    },
    service(name, fn) {
      assert.equal(reg.services[name], undefined, 'service registered twice: ' + name);
      reg.services[name] = fn;
      return mod;
    },
    controller(name, fn) {
      assert.equal(reg.controllers[name], undefined, 'controller registered twice: ' + name);
      reg.controllers[name] = fn;
      return mod;
    },
    filter(name, fn) {
      reg.filters[name] = fn;
      return mod;
    },
  };
  const angular = {
    module(name, deps) {
      assert.equal(name, 'kelpo');
      if (deps !== undefined) {
        assert.equal(reg.module, null, 'module "kelpo" created twice');
        reg.module = {name, deps};
      }
      return mod;
    },
    fromJson: (text) => JSON.parse(text),
  };
  return {angular, reg};
}

function storage(items = {}) {
  return {
    items,
    getItem(key) {
      return Object.prototype.hasOwnProperty.call(items, key) ? items[key] : null;
    },
    setItem(key, value) {
      items[key] = String(value);
    },
  };
}

// A browser-like global context: location, history, storage, event sources, web sockets.
function browser(
    {hash = '', pathname = '/', protocol = 'http:', host = 'ci.example:8080', token} = {}) {
  const {angular, reg} = recordingAngular();
  const replaced = [];
  const sources = [];
  const sockets = [];
  const logged = [];
  class EventSource {
    constructor(url, options) {
      this.url = url;
      this.options = options;
      this.closed = false;
      sources.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  class WebSocket {
    constructor(url) {
      this.url = url;
      this.closed = false;
      sockets.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  const window = {
    location: {hash, pathname, protocol, host},
    localStorage: storage(token === undefined ? {} : {access_token: token}),
    history: {
      replaceState(state, title, url) {
        replaced.push(url);
      },
    },
  };
  const ctx = vm.createContext({
    angular,
    window,
    document: {title: 'kelpo'},
    EventSource,
    WebSocket,
    console: {log: (...args) => logged.push(args)},
  });
  return {ctx, reg, window, replaced, sources, sockets, logged};
}

function load(b, files) {
  for (const f of files) {
    const file = path.join(scripts, f);
    vm.runInContext(fs.readFileSync(file, 'utf8'), b.ctx, {filename: file});
  }
}

// Calls a registration the way the injector does: an array annotation or a bare function.
function invoke(entry, locals, self) {
  const fn = Array.isArray(entry) ? entry[entry.length - 1] : entry;
  const names = Array.isArray(entry) ? entry.slice(0, -1) : [];
  return fn.apply(self, names.map((n) => {
    assert.ok(n in locals, 'nothing to inject for ' + n);
    return locals[n];
  }));
}

function service(b, name, locals) {
  const entry = b.reg.services[name];
  assert.ok(entry, 'no service ' + name);
  const obj = {};
  invoke(entry, locals, obj);
  return obj;
}

// $http that records every call and answers with a promise the test settles.
function recordingHttp() {
  const calls = [];
  const answer = (method, url, data, config) => {
    let settle;
    const promise = new Promise((resolve, reject) => {
      settle = {resolve, reject};
    });
    calls.push({method, url, data, config, settle});
    return promise;
  };
  const $http = {
    get: (url, config) => answer('GET', url, undefined, config),
    delete: (url, config) => answer('DELETE', url, undefined, config),
    post: (url, data, config) => answer('POST', url, data, config),
    patch: (url, data, config) => answer('PATCH', url, data, config),
    put: (url, data, config) => answer('PUT', url, data, config),
  };
  return {$http, calls};
}

const $q = {
  defer() {
    const d = {};
    d.promise = new Promise((resolve, reject) => {
      d.resolve = resolve;
      d.reject = reject;
    });
    return d;
  },
  reject: (reason) => ({rejected: reason}),
};

function tick() {
  return new Promise((resolve) => setImmediate(resolve));
}

test.describe('token pick-up', () => {
  const table = [
    ['the token, URI-decoded, and another pair', '#access_token=a.b%2Fc%3D&x=y', 'a.b/c=', true],
    ['the token after another pair', '#x=1&access_token=tok', 'tok', true],
    ['a sign-in error stores nothing', '#error=access_denied', null, false],
    ['no fragment', '', null, false],
    ['an empty token value is still a token', '#access_token=', '', true],
    ['a pair that does not decode is skipped', '#access_token=%E0%A4%A', null, false],
    ['an encoded name', '#access%5Ftoken=t2', 't2', true],
  ];
  for (const [label, hash, stored, replaced] of table) {
    test(label, () => {
      const b = browser({hash, pathname: '/'});
      load(b, ['kelpo.js']);
      invoke(b.reg.configs[0], {});
      assert.equal(b.window.localStorage.getItem('access_token'), stored);
      assert.deepEqual(b.replaced, replaced ? ['/'] : []);
    });
  }

  test('the address keeps its path, without fragment or query', () => {
    const b = browser({hash: '#access_token=t', pathname: '/octocat/hello'});
    load(b, ['kelpo.js']);
    invoke(b.reg.configs[0], {});
    assert.deepEqual(b.replaced, ['/octocat/hello']);
  });
});

// Runs Config against recording providers.
function configure(b) {
  const routes = [];
  const providers = {
    $routeProvider: {
      when(p, route) {
        routes.push([p, route]);
        return this;
      },
      otherwise() {
        throw new Error('no fallback route is wanted');
      },
    },
    $httpProvider: {defaults: {headers: {common: {}}}, interceptors: []},
    $locationProvider: {
      html5: undefined,
      html5Mode(on) {
        this.html5 = on;
      },
    },
  };
  invoke(b.reg.configs[1], providers);
  return {routes, ...providers};
}

test.describe('module and configuration', () => {
  test('the module needs only the router; two configuration steps and one run step', () => {
    const b = browser();
    load(b, ['kelpo.js']);
    assert.deepEqual([...b.reg.module.deps], ['ngRoute']);
    assert.equal(b.reg.configs.length, 2);
    assert.equal(b.reg.runs.length, 1);
  });

  test('every request carries the stored token, or the word null', () => {
    for (const [token, header] of [[undefined, 'Bearer null'], ['abc.def', 'Bearer abc.def']]) {
      const b = browser({token});
      load(b, ['kelpo.js']);
      const c = configure(b);
      assert.equal(c.$httpProvider.defaults.headers.common.Authorization, header);
    }
  });

  test('the routes table, in order, with the user resolved everywhere but on /login', () => {
    const b = browser();
    load(b, ['kelpo.js']);
    const c = configure(b);
    assert.equal(c.$locationProvider.html5, true);
    const views = '/static/scripts/views/';
    assert.deepEqual(c.routes.map(([p, r]) => [p, r.templateUrl, r.controller]), [
      ['/', views + 'repos.html', 'ReposCtrl'],
      ['/login', views + 'login.html', 'UserLoginCtrl'],
      ['/profile', views + 'user.html', 'UserCtrl'],
      ['/users', views + 'users.html', 'UsersCtrl'],
      ['/new', views + 'repos_add.html', 'RepoAddCtrl'],
      ['/:owner/:name', views + 'builds.html', 'BuildsCtrl'],
      ['/:owner/:name/edit', views + 'repos_edit.html', 'RepoEditCtrl'],
      ['/:owner/:name/edit/env', views + 'repos_env.html', 'RepoEditCtrl'],
      ['/:owner/:name/delete', views + 'repos_del.html', 'RepoEditCtrl'],
      ['/:owner/:name/:number', views + 'build.html', 'BuildCtrl'],
      ['/:owner/:name/:number/:step', views + 'build_out.html', 'BuildOutCtrl'],
    ]);
    for (const [p, route] of c.routes) {
      if (p === '/login') {
        assert.equal(route.resolve, undefined);
        continue;
      }
      const answer = {data: {login: 'octocat'}};
      const got = invoke(route.resolve.user, {users: {getCached: () => answer}});
      assert.equal(got, answer, p);
    }
    for (const file of new Set(c.routes.map(([, r]) => r.templateUrl))) {
      assert.ok(fs.existsSync(path.join(root, 'cmd', 'kelpo-server', file)), file);
    }
  });

  test(
      'a 401 sends the visitor to /login unless it answers /api/user; every failure is passed on',
      () => {
        const b = browser();
        load(b, ['kelpo.js']);
        const c = configure(b);
        assert.equal(c.$httpProvider.interceptors.length, 1);
        const table = [
          [401, '/api/user/repos', ['/login']],
          [401, '/api/repos/octocat/hello', ['/login']],
          [401, '/api/user', []],
          [401, '/api/user?x=1', ['/login']],
          [403, '/api/users', []],
          [404, '/api/repos/a/b', []],
          [0, '/api/user/repos', []],
        ];
        for (const [status, url, moves] of table) {
          const paths = [];
          const interceptor = invoke(
              c.$httpProvider.interceptors[0], {$q, $location: {path: (p) => paths.push(p)}});
          const rejection = {status, config: {url}};
          assert.deepEqual(interceptor.responseError(rejection), {rejected: rejection});
          assert.deepEqual(paths, moves, status + ' ' + url);
        }
      });

  test('a route change closes both streams', () => {
    const b = browser();
    load(b, ['kelpo.js']);
    const handlers = {};
    const closed = [];
    invoke(b.reg.runs[0], {
      $rootScope: {$on: (name, fn) => (handlers[name] = fn)},
      repos: {unsubscribe: () => closed.push('repos')},
      logs: {unsubscribe: () => closed.push('logs')},
    });
    assert.deepEqual(Object.keys(handlers), ['$routeChangeStart']);
    handlers.$routeChangeStart();
    assert.deepEqual(closed.sort(), ['logs', 'repos']);
  });
});

test.describe('services', () => {
  const b = browser({token: 'tok'});
  load(b, [
    'kelpo.js', 'services/builds.js', 'services/feed.js', 'services/logs.js', 'services/repos.js',
    'services/tokens.js', 'services/users.js'
  ]);

  test('registered under their short names', () => {
    assert.deepEqual(
        Object.keys(b.reg.services).sort(), ['builds', 'feed', 'logs', 'repos', 'tokens', 'users']);
  });

  test('every operation: method, address and body', () => {
    const {$http, calls} = recordingHttp();
    const locals = {$http, $q, $window: b.window};
    const s = {};
    for (const name of ['builds', 'logs', 'repos', 'tokens', 'users']) {
      s[name] = service(b, name, locals);
    }
    const repo = {full_name: 'octocat/hello', owner: 'octocat', name: 'hello'};
    const user = {login: 'hubot', admin: true};
    const table = [
      [() => s.repos.list(), 'GET', '/api/user/repos'],
      [() => s.repos.get('octocat/hello'), 'GET', '/api/repos/octocat/hello'],
      [() => s.repos.post('octocat/hello'), 'POST', '/api/repos/octocat/hello'],
      [() => s.repos.update(repo), 'PATCH', '/api/repos/octocat/hello', repo],
      [() => s.repos.delete('octocat/hello'), 'DELETE', '/api/repos/octocat/hello'],
      [() => s.repos.watch('octocat/hello'), 'POST', '/api/repos/octocat/hello/watch'],
      [() => s.repos.unwatch('octocat/hello'), 'DELETE', '/api/repos/octocat/hello/unwatch'],
      [() => s.builds.list('octocat/hello'), 'GET', '/api/repos/octocat/hello/builds'],
      [() => s.builds.get('octocat/hello', 7), 'GET', '/api/repos/octocat/hello/builds/7'],
      [() => s.builds.restart('octocat/hello', 7), 'POST', '/api/repos/octocat/hello/builds/7'],
      [() => s.builds.cancel('octocat/hello', 7), 'DELETE', '/api/repos/octocat/hello/builds/7'],
      [() => s.logs.get('octocat/hello', 7, 2), 'GET', '/api/repos/octocat/hello/logs/7/2'],
      [() => s.tokens.list(), 'GET', '/api/user/tokens'],
      [() => s.tokens.post({label: 'ci'}), 'POST', '/api/user/tokens', {label: 'ci'}],
      [() => s.tokens.delete({label: 'ci'}), 'DELETE', '/api/user/tokens/ci'],
      [() => s.tokens.delete({label: 'ci?x#y'}), 'DELETE', '/api/user/tokens/ci%3Fx%23y'],
      [() => s.tokens.delete({label: 'my token'}), 'DELETE', '/api/user/tokens/my%20token'],
      [() => s.users.list(), 'GET', '/api/users'],
      [() => s.users.get('hubot'), 'GET', '/api/users/hubot'],
      [() => s.users.getCurrent(), 'GET', '/api/user'],
      [() => s.users.post('hubot'), 'POST', '/api/users/hubot'],
      [() => s.users.put(user), 'PATCH', '/api/users/hubot', user],
      [() => s.users.delete(user), 'DELETE', '/api/users/hubot'],
    ];
    for (const [call, method, url, body] of table) {
      const before = calls.length;
      const promise = call();
      assert.equal(calls.length, before + 1, url);
      const got = calls[calls.length - 1];
      assert.deepEqual([got.method, got.url, got.data], [method, url, body]);
      assert.equal(typeof promise.then, 'function', url);
    }
  });

  test('a stored log stays text, even when it looks like JSON', () => {
    const {$http, calls} = recordingHttp();
    const logs = service(b, 'logs', {$http, $window: b.window});
    logs.get('octocat/hello', 1, 1);
    const transform = calls[0].config.transformResponse;
    for (const text of ['[1/2] compiling\n[2/2] done]', '{"a":1}', 'plain\n']) {
      assert.equal(transform(text), text);
    }
  });

  test('the current user: asked until a request succeeds, then kept', async () => {
    const {$http, calls} = recordingHttp();
    const users = service(b, 'users', {$http, $q});
    const first = users.getCached();
    calls[0].settle.reject({status: 401});
    assert.equal(await first, undefined);  // resolved, not failed

    const second = users.getCached();
    assert.equal(calls.length, 2);
    assert.equal(calls[1].url, '/api/user');
    const answer = {status: 200, data: {login: 'octocat', admin: true}};
    calls[1].settle.resolve(answer);
    assert.equal(await second, answer);

    assert.equal(await users.getCached(), answer);
    assert.equal(calls.length, 2, 'no request once the user is known');
  });
});

test.describe('event streams', () => {
  for (const [name, open, address, message, delivered] of [
           [
             'repos', (s, cb) => s.subscribe('octocat/hello', cb), '/api/stream/octocat/hello',
                          '{"number":3,"status":"running"}', {number: 3, status: 'running'}
           ],
           [
             'logs', (s, cb) => s.subscribe('octocat/hello', 3, 2, cb),
                         '/api/stream/octocat/hello/3/2', 'line one\\nline two',
                         'line one\\nline two'
           ],
  ]) {
    for (const [token, query] of [['tok', 'tok'], [undefined, 'null']]) {
      test(name + ': the token rides in the address (' + query + ')', () => {
        const b = browser({token});
        load(b, ['kelpo.js', 'services/' + name + '.js']);
        const s = service(b, name, {$http: recordingHttp().$http, $window: b.window});
        open(s, () => {});
        assert.equal(b.sources.length, 1);
        assert.equal(b.sources[0].url, address + '?access_token=' + query);
        assert.deepEqual({...b.sources[0].options}, {withCredentials: true});
      });
    }

    test(name + ': messages reach the callback until unsubscribe closes the stream', () => {
      const b = browser({token: 'tok'});
      load(b, ['kelpo.js', 'services/' + name + '.js']);
      const s = service(b, name, {$http: recordingHttp().$http, $window: b.window});
      const got = [];
      open(s, (m) => got.push(m));
      const source = b.sources[0];
      source.onmessage({data: message});
      assert.deepEqual(got, [delivered]);
      s.unsubscribe();
      assert.equal(source.closed, true);
      source.onmessage({data: message});
      assert.equal(got.length, 1);
      s.unsubscribe();  // nothing open: no failure
    });

    test(name + ': an error closes the stream for good and says so', () => {
      const b = browser({token: 'tok'});
      load(b, ['kelpo.js', 'services/' + name + '.js']);
      const s = service(b, name, {$http: recordingHttp().$http, $window: b.window});
      const got = [];
      open(s, (m) => got.push(m));
      const source = b.sources[0];
      const event = {type: 'error'};
      source.onerror(event);
      assert.equal(source.closed, true);
      assert.deepEqual(b.logged, [['user event stream closed due to error.', event]]);
      source.onmessage({data: message});
      assert.deepEqual(got, []);
      assert.equal(b.sources.length, 1, 'no reconnection');
    });

    test(name + ': a late error of a closed stream leaves the next one open', () => {
      const b = browser({token: 'tok'});
      load(b, ['kelpo.js', 'services/' + name + '.js']);
      const s = service(b, name, {$http: recordingHttp().$http, $window: b.window});
      open(s, () => {});
      const old = b.sources[0];
      s.unsubscribe();
      const got = [];
      open(s, (m) => got.push(m));
      const current = b.sources[1];
      old.onerror({type: 'error'});
      assert.equal(current.closed, false);
      s.unsubscribe();
      assert.equal(current.closed, true);
    });
  }

  test('feed: a WebSocket to /api/stream/user, secure on a TLS page', () => {
    for (const [protocol, scheme] of [['http:', 'ws'], ['https:', 'wss']]) {
      const b = browser({protocol, host: 'ci.example', token: 'tok'});
      load(b, ['kelpo.js', 'services/feed.js']);
      const feed = service(b, 'feed', {$window: b.window});
      const got = [];
      feed.subscribe((m) => got.push(m));
      assert.equal(b.sockets[0].url, scheme + '://ci.example/api/stream/user?access_token=tok');
      b.sockets[0].onmessage({data: '{"repo":{"full_name":"a/b"}}'});
      assert.deepEqual(got, [{repo: {full_name: 'a/b'}}]);
      feed.unsubscribe();
      assert.equal(b.sockets[0].closed, true);
    }
  });
});

test.describe('controllers', () => {
  test('every route\'s controller and CommitsCtrl are registered', () => {
    const b = browser();
    load(b, [
      'kelpo.js', 'controllers/builds.js', 'controllers/commits.js', 'controllers/repos.js',
      'controllers/users.js'
    ]);
    const c = configure(b);
    const wanted = new Set(c.routes.map(([, r]) => r.controller));
    wanted.add('CommitsCtrl');
    for (const name of wanted) assert.ok(b.reg.controllers[name], name);
  });
});

test('the concatenated script runs in one context and registers everything once', () => {
  const b = browser();
  const text = MIN_PIECES.map((f) => fs.readFileSync(path.join(scripts, f), 'utf8')).join('');
  vm.runInContext(text, b.ctx, {filename: 'kelpo.min.js'});
  assert.deepEqual([...b.reg.module.deps], ['ngRoute']);
  assert.deepEqual(
      Object.keys(b.reg.services).sort(), ['builds', 'feed', 'logs', 'repos', 'tokens', 'users']);
  assert.equal(Object.keys(b.reg.controllers).length, 10);
  assert.equal(Object.keys(b.reg.filters).length, 10);
  assert.equal(typeof b.ctx.Filter, 'function');
});
