'use strict';
// Runs one browser test file with Node's test runner (spec reporter, so the summary is
// printed), after checking what it needs. A missing chromium or node_modules skips the test
// (exit status 77, ctest's SKIP_RETURN_CODE) with a message, and fails it under CI=true.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { findChromium } = require('./chromium');

const file = process.argv[2];
if (!file) {
  console.error('usage: node run.js <file.test.js>');
  process.exit(2);
}

const missing = [];
try {
  require.resolve('playwright-core');
} catch {
  missing.push('node_modules (playwright-core) is not installed: run `npm ci` in the source tree (scripts/install-deps does)');
}
if (!findChromium()) {
  missing.push('chromium is not installed (scripts/install-deps installs it; or set KELPO_CHROMIUM)');
}
for (const name of ['KELPO_BROWSER_HOST', 'KELPO_SERVER_BINARY']) {
  if (!process.env[name]) missing.push(`${name} is not set (run the test through ctest)`);
}
if (missing.length) {
  const ci = process.env.CI === 'true';
  for (const m of missing) console.log(`${path.basename(file)}: ${ci ? 'FAIL' : 'SKIP'}: ${m}`);
  process.exit(ci ? 1 : 77);
}

const res = spawnSync(process.execPath, ['--test', '--test-reporter=spec', file], {
  stdio: 'inherit',
  env: process.env,
});
if (res.error) {
  console.error(res.error.message);
  process.exit(1);
}
process.exit(res.status === null ? 1 : res.status);
