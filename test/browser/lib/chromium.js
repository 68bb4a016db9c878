'use strict';
// Finding and launching Debian's chromium through playwright-core (never a downloaded browser).
const fs = require('node:fs');
const path = require('node:path');

function executable(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// KELPO_CHROMIUM, else /usr/bin/chromium, else chromium or chromium-browser on PATH; null
// when there is none.
function findChromium() {
  const env = process.env.KELPO_CHROMIUM;
  if (env) return executable(env) ? env : null;
  if (executable('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (dir && executable(p)) return p;
    }
  }
  return null;
}

const ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Containers often have a small /dev/shm; parallel browsers would crash on it.
  '--disable-dev-shm-usage',
];

// A headless browser with a fresh profile of its own (playwright's temporary one).
async function launchChromium() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium is not installed (or set KELPO_CHROMIUM)');
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath, headless: true, args: ARGS });
}

module.exports = { findChromium, launchChromium, CHROMIUM_ARGS: ARGS };
