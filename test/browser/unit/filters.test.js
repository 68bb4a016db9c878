// The display filters registered on the "kelpo" module, with moment 2.6.0 and a fixed clock.
'use strict';
process.env.TZ = 'UTC';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadFilters} = require('./load.js');

const NOW = Date.UTC(2015, 0, 2, 12, 0, 0);  // 2015-01-02 12:00:00 UTC
const now = NOW / 1000;
const f = loadFilters(NOW);

test('every filter is registered', () => {
  assert.deepEqual(Object.keys(f).sort(), [
    'author', 'fromNow', 'gravatar', 'gravatarLarge', 'message', 'ref', 'sha', 'toDate',
    'toDuration', 'trunc'
  ]);
});

function cases(name, table) {
  test.describe(name, () => {
    for (const [label, input, want] of table) {
      test(label, () => assert.equal(f[name](input), want));
    }
  });
}

cases('fromNow', [
  ['0 shows nothing', 0, ''],
  ['an absent value shows nothing', undefined, ''],
  ['null shows nothing', null, ''],
  ['one hour ago', now - 3600, 'an hour ago'],
  ['seconds ago', now - 10, 'a few seconds ago'],
  ['five minutes ago', now - 300, '5 minutes ago'],
  ['three days ago', now - 3 * 86400, '3 days ago'],
  ['a month ago', now - 30 * 86400, 'a month ago'],
  ['a year ago', now - 365 * 86400, 'a year ago'],
  ['in the future', now + 7200, 'in 2 hours'],
]);

cases('toDate', [
  ['the instant of the clock', now, 'Jan 2 2015'],
  ['another day', Date.UTC(2014, 11, 25, 8, 30) / 1000, 'Dec 25 2014'],
  ['the epoch', 0, 'Jan 1 1970'],
  ['an absent value', undefined, ''],
]);

cases('toDuration', [
  ['an hour', 3600, 'an hour'],
  ['a few seconds', 30, 'a few seconds'],
  ['a minute', 60, 'a minute'],
  ['minutes', 150, '3 minutes'],
  ['days', 3 * 86400, '3 days'],
  ['an absent value', undefined, ''],
]);

const HASH = 'b642b4217b34b1e8d3bd915fc65c4452';
cases('gravatar', [
  [
    'a hash gives the 48-pixel address with the default image', HASH,
    'https://www.gravatar.com/avatar/' + HASH + '?s=48&d=mm'
  ],
  ['an absent hash', undefined, ''],
  ['null', null, ''],
  ['the empty text', '', ''],
]);
cases('gravatarLarge', [
  [
    'a hash gives the 128-pixel address with the default image', HASH,
    'https://www.gravatar.com/avatar/' + HASH + '?s=128&d=mm'
  ],
  ['an absent hash', undefined, ''],
]);

cases('trunc', [
  ['an 11-character text gives its first 10', 'abcdefghijk', 'abcdefghij'],
  ['a 10-character text is unchanged', 'abcdefghij', 'abcdefghij'],
  ['a short text is unchanged', 'abc', 'abc'],
  ['a commit hash', '0123456789abcdef0123456789abcdef01234567', '0123456789'],
  ['the empty text', '', ''],
  ['an absent text', undefined, ''],
]);

const full = {
  number: 3,
  head_commit: {
    sha: 'abc123',
    ref: 'refs/heads/master',
    message: 'Fix the build',
    author: {login: 'octocat', email: 'o@example.com'}
  },
  pull_request: {number: 7, title: 'Add a feature'},
};
const pullOnly = {
  number: 4,
  pull_request: {number: 7, title: 'Add a feature'}
};
const emptyCommit = {
  head_commit: {sha: '', ref: '', message: '', author: {login: ''}},
  pull_request: {number: 0, title: ''}
};

test.describe('build filters', () => {
  const table = [
    // build, author, sha, ref, message
    ['a full build', full, 'octocat', 'abc123', 'refs/heads/master', 'Fix the build'],
    ['an absent build', undefined, '', '', '', ''],
    ['null', null, '', '', '', ''],
    [
      'a build without a head commit gives the pull request title as message', pullOnly, '', '', '',
      'Add a feature'
    ],
    ['a build with neither a head commit nor a pull request', {number: 1}, '', '', '', ''],
    ['a pull request without a title', {pull_request: {number: 2}}, '', '', '', ''],
    ['a build read back with empty fields', emptyCommit, '', '', '', ''],
    [
      'a head commit without an author', {head_commit: {sha: 's', ref: 'r', message: 'm'}}, '', 's',
      'r', 'm'
    ],
    ['a head commit without fields', {head_commit: {}, pull_request: {title: 'T'}}, '', '', '', ''],
  ];
  for (const [label, build, author, sha, ref, message] of table) {
    test(label, () => {
      assert.deepEqual(
          [f.author(build), f.sha(build), f.ref(build), f.message(build)],
          [author, sha, ref, message]);
    });
  }
});
