'use strict';
// Browser pages that stay on loopback: every request of the page (and of its popups) is
// intercepted and recorded; one to a host other than loopback is aborted and fails the test.
// Avatar images ("/avatar/<md5>" on any host) are answered here with a small PNG and
// recorded instead, so a test can check their address without the network.
const fs = require('node:fs');
const path = require('node:path');

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const AVATAR_PATH = /\/avatar\/[0-9a-f]{32}(?:$|[/?.])/;
// A 1x1 grey PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNsaGj4DwAFhQKA7a4IIgAAAABJRU5ErkJggg==',
  'base64',
);

function isLoopback(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === 'data:' || u.protocol === 'blob:' || u.protocol === 'about:') return true;
  return LOOPBACK.has(u.hostname);
}

// The screenshot folder: KELPO_BROWSER_SCREENSHOTS (set by ctest), else build/browser-screenshots.
function screenshotDir() {
  return process.env.KELPO_BROWSER_SCREENSHOTS || path.resolve(__dirname, '../../../build/browser-screenshots');
}

// The running test file's short name ("shell" for shell.test.js).
function testFileName() {
  if (process.env.KELPO_BROWSER_TEST) return process.env.KELPO_BROWSER_TEST;
  const main = process.argv.find((a) => a.endsWith('.test.js')) || 'browser';
  return path.basename(main).replace(/\.test\.js$/, '');
}

// Opens a context and a page on browser. t: the node:test context; the page is closed when the
// test ends, and the test fails then if the page sent a request off loopback or (unless
// allowPageErrors) threw an uncaught error. options: width, height (viewport), allowPageErrors.
async function openPage(t, browser, { width = 1280, height = 800, allowPageErrors = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const record = {
    requests: [], // every request: {url, method, headers, resourceType}
    responses: [], // {url, status}
    offLoopback: [], // urls refused
    avatars: [], // urls answered with the local PNG
    console: [], // {type, text}
    pageErrors: [], // uncaught errors' messages
  };
  await context.route('**/*', async (route) => {
    const req = route.request();
    const url = req.url();
    if (isLoopback(url)) return route.continue();
    if (AVATAR_PATH.test(new URL(url).pathname)) {
      record.avatars.push(url);
      return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    }
    record.offLoopback.push(url);
    return route.abort('blockedbyclient');
  });
  // Web sockets are no requests of the routing above: refuse the ones that leave loopback too.
  if (typeof context.routeWebSocket === 'function') {
    await context.routeWebSocket(/.*/, (ws) => {
      if (isLoopback(ws.url().replace(/^ws/, 'http'))) return ws.connectToServer();
      record.offLoopback.push(ws.url());
      return ws.close();
    });
  }
  const watch = (page) => {
    page.on('request', (req) =>
      record.requests.push({ url: req.url(), method: req.method(), headers: req.headers(), resourceType: req.resourceType() }),
    );
    page.on('response', (res) => record.responses.push({ url: res.url(), status: res.status() }));
    page.on('console', (msg) => record.console.push({ type: msg.type(), text: msg.text() }));
    page.on('pageerror', (err) => record.pageErrors.push(String(err && err.stack ? err.stack : err)));
  };
  context.on('page', watch);
  const page = await context.newPage();
  page.record = record;
  page.assertLoopback = () => {
    if (record.offLoopback.length) {
      throw new Error(`the page sent requests off loopback:\n${record.offLoopback.join('\n')}`);
    }
  };
  t.after(async () => {
    await context.close().catch(() => {});
    page.assertLoopback();
    if (!allowPageErrors && record.pageErrors.length) {
      throw new Error(`the page threw:\n${record.pageErrors.join('\n')}`);
    }
  });
  return page;
}

// Writes a PNG of the page (the viewport, or the whole page with fullPage) to
// <screenshot dir>/<test file>-<name>.png; returns its path.
async function screenshot(page, name, { fullPage = false } = {}) {
  const dir = screenshotDir();
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${testFileName()}-${String(name).replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`);
  // Written whole and then renamed: a reader never sees half a picture.
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, await page.screenshot({ fullPage }));
  fs.renameSync(tmp, file);
  return file;
}

module.exports = { openPage, screenshot, screenshotDir, isLoopback, AVATAR_PATH };
