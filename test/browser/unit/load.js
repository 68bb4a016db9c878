// Loads the web interface's own scripts into a fresh context the way the browser runs them:
// as classic scripts sharing one global object, with angular.module('kelpo') collecting the
// filters and moment taken from the installed 2.6.0 package.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..', '..', '..');
const scripts = path.join(root, 'cmd', 'kelpo-server', 'static', 'scripts');

function run(ctx, file) {
  vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, {filename: file});
}

// The converter class, as the page's global Filter.
function loadTerm() {
  const ctx = vm.createContext({});
  run(ctx, path.join(scripts, 'term.js'));
  return ctx.Filter;
}

// A Date whose "now" is fixed, so relative phrases do not depend on the clock.
function fixedDate(nowMs) {
  return class FixedDate extends Date {
    constructor(...args) {
      if (args.length === 0) {
        super(nowMs);
      } else {
        super(...args);
      }
    }
    static now() {
      return nowMs;
    }
  };
}

// The registered filters by name; nowMs fixes the clock that moment sees.
function loadFilters(nowMs) {
  const filters = {};
  const ctx = {
    angular: {
      module(name, deps) {
        if (name !== 'kelpo' || deps !== undefined) {
          throw new Error('unexpected angular.module call: ' + name);
        }
        const mod = {
          filter(filterName, factory) {
            if (filters[filterName]) throw new Error('filter registered twice: ' + filterName);
            filters[filterName] = factory();
            return mod;
          },
        };
        return mod;
      },
    },
  };
  if (nowMs !== undefined) ctx.Date = fixedDate(nowMs);
  vm.createContext(ctx);
  run(ctx, path.join(root, 'node_modules', 'moment', 'moment.js'));
  if (typeof ctx.moment !== 'function' || ctx.moment.version !== '2.6.0') {
    throw new Error('moment 2.6.0 did not load');
  }
  for (const f of ['filter', 'gravatar', 'time']) {
    run(ctx, path.join(scripts, 'filters', f + '.js'));
  }
  return filters;
}

module.exports = {
  loadTerm,
  loadFilters,
  root
};
