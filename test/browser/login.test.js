'use strict';
// The login page: the sign-in through GitHub's OAuth pages to the dashboard, and the reason
// shown for each refusal the server sends back in the address.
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

let codes = 0;
// Lets the fake GitHub hand out a code for the account behind githubToken on its next visit.
async function nextCode(githubToken) {
  const code = `login-test-${process.pid}-${++codes}`;
  await rig.host.control('POST', '/github/codes', { code, access_token: githubToken });
  return code;
}

async function alertOf(page) {
  const alerts = page.locator('.alert-error');
  if ((await alerts.count()) === 0) return null;
  return (await alerts.textContent()).trim();
}

test('signing in from the login page goes through GitHub to the dashboard; the first user is administrator', async (t) => {
  await rig.fresh();
  const github = await rig.addAccount('octocat');
  await nextCode(github);
  const page = await rig.page(t);
  await page.goto(rig.url('/login'));
  await page.waitForSelector('a.login');
  assert.equal(await alertOf(page), null, 'no alert without a fragment');
  assert.equal(await page.locator('header').count(), 0, 'the login page has no page frame');
  assert.equal(await page.locator('a.login').getAttribute('href'), '/authorize');
  assert.equal(await page.locator('a.login').getAttribute('target'), '_self');
  await rig.screenshot(page, 'login');

  await page.click('a.login');
  await page.waitForURL(rig.url('/'));
  await page.waitForSelector('.toolbar .breadcrumb a');
  assert.equal(await page.evaluate(() => window.location.hash), '', 'the token left the address');
  const token = await page.evaluate(() => window.localStorage.getItem('access_token'));
  assert.ok(token, 'the session token is stored');
  assert.equal((await page.textContent('.toolbar .breadcrumb')).trim(), 'Dashboard');
  await page.waitForSelector('header .user-name:has-text("+octocat")');
  assert.equal(await page.locator('header a[href="/users"]').count(), 1, 'an administrator sees the users icon');

  // The browser went through the fake's authorization page, and the server exchanged the code.
  const authorize = await rig.host.githubRequests({ method: 'GET', path: '/login/oauth/authorize' });
  assert.equal(authorize.length, 1);
  assert.equal((await rig.host.githubRequests({ method: 'POST', path: '/login/oauth/access_token' })).length, 1);
  const me = await rig.api('GET', '/api/user', { token });
  assert.equal(me.status, 200);
  assert.equal(me.json.login, 'octocat');
  assert.equal(me.json.admin, true);
  await rig.screenshot(page, 'dashboard-after-sign-in');
});

test('a second account is refused while registration is closed and sees why', async (t) => {
  await rig.fresh();
  await rig.addUser('octocat');
  const hubot = await rig.addAccount('hubot');
  await nextCode(hubot);
  const page = await rig.page(t);
  await page.goto(rig.url('/login'));
  await page.click('a.login');
  await page.waitForURL(rig.url('/login#error=access_denied'));
  await page.waitForSelector('.alert-error');
  assert.equal(
    await alertOf(page),
    'Self-registration is disabled. Please contact the system admin to grant access.',
  );
  assert.equal(await page.evaluate(() => window.localStorage.getItem('access_token')), null);
  await rig.screenshot(page, 'login-access-denied');
});

test('the login page shows the message of each error code, an empty alert for other codes, none without one', async (t) => {
  await rig.fresh();
  const page = await rig.page(t);
  const cases = [
    ['internal_error', 'Oops. There was an unexpected error. Please try again.'],
    ['user_not_found', 'There was an error authorizing your account.'],
    ['access_denied_org', 'Login is restricted to approved organization members only'],
    ['access_denied', 'Self-registration is disabled. Please contact the system admin to grant access.'],
    ['token_exchange', 'The sign-in with GitHub did not complete. Please try again.'],
    ['no_such_code', ''],
    ['toString', ''],
    ['%3Cb%3Ebold%3C%2Fb%3E', ''],
  ];
  for (const [code, message] of cases) {
    await page.goto('about:blank');
    await page.goto(rig.url(`/login#error=${code}`));
    await page.waitForSelector('.alert-error');
    assert.equal(await alertOf(page), message, code);
    assert.equal(await page.locator('.login b').count(), 0, code);
    if (code === 'access_denied_org') await rig.screenshot(page, 'login-access-denied-org');
  }
  for (const address of ['/login', '/login#', '/login#access_token=x', '/login#error=']) {
    await page.goto('about:blank');
    await page.goto(rig.url(address));
    await page.waitForSelector('a.login .login-button');
    assert.equal(await alertOf(page), null, address);
  }
});

test('a refusal from GitHub itself ends on the login page with its message', async (t) => {
  await rig.fresh();
  // A code the fake exchanges for a token behind which GitHub knows no account.
  await nextCode('gh-nobody');
  const page = await rig.page(t);
  await page.goto(rig.url('/login'));
  await page.click('a.login');
  await page.waitForURL(rig.url('/login#error=user_not_found'));
  await page.waitForSelector('.alert-error');
  assert.equal(await alertOf(page), 'There was an error authorizing your account.');
});

test('an anonymous visitor of the dashboard is sent to the login page', async (t) => {
  await rig.fresh();
  const page = await rig.page(t);
  await page.goto(rig.url('/'));
  await page.waitForURL(rig.url('/login'));
  await page.waitForSelector('a.login');
  assert.equal(await alertOf(page), null);
});
