// Live output: one streaming converter per log stream, each piece complete HTML in itself,
// the styles in force at the end of a piece reopened at the start of the next.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadTerm} = require('./load.js');

const Filter = loadTerm();
const E = '\x1b';
const fg = (c, inner) => `<span style="color:${c}">${inner}</span>`;
const bg = (c, inner) => `<span style="background-color:${c}">${inner}</span>`;

// Each case: pieces in order and the HTML each one gives.
const table = [
  [
    'a piece ending inside green is followed by a green span again',
    [[`${E}[32mgreen `, fg('#0A0', 'green ')], ['still green', fg('#0A0', 'still green')]]
  ],
  [
    'after a piece with code 0 the next piece starts without any span',
    [[`${E}[32mgreen${E}[0m plain`, fg('#0A0', 'green') + ' plain'], ['next', 'next']]
  ],
  [
    'an empty code list resets like code 0',
    [[`${E}[1mbold${E}[m`, '<b>bold</b>'], ['next', 'next']]
  ],
  [
    'styles carry over several pieces',
    [[`${E}[33m`, fg('#A50', '')], ['a', fg('#A50', 'a')], ['b', fg('#A50', 'b')]]
  ],
  [
    'a later colour replaces the earlier one',
    [[`${E}[31mred${E}[32mgreen`, fg('#A00', 'red' + fg('#0A0', 'green'))], ['x', fg('#0A0', 'x')]]
  ],
  [
    'codes of different categories are all reopened, in order',
    [
      [`${E}[1m${E}[4m${E}[41m${E}[36mx`, '<b><u>' + bg('#A00', fg('#0AA', 'x')) + '</u></b>'],
      ['y', '<b><u>' + bg('#A00', fg('#0AA', 'y')) + '</u></b>']
    ]
  ],
  [
    'every category keeps one entry',
    [
      [`${E}[1;3;5;8;9;31;41m${E}[1;4;6;8;9;91;101m`, null],
      [
        'z',
        '<b><u><blink><span style="display:none"><strike>' + fg('#F55', bg('#F55', 'z')) +
            '</strike></span></blink></u></b>'
      ]
    ]
  ],
  [
    'the default colours are sticky like the others',
    [[`${E}[31;41m${E}[39;49m`, null], ['x', fg('#FFF', bg('#000', 'x'))]]
  ],
  ['bright colours replace normal ones', [[`${E}[34m${E}[94m`, null], ['x', fg('#55F', 'x')]]],
  [
    'code 0 in the middle of a list keeps only what follows it',
    [[`${E}[1;31;0;4m`, null], ['x', '<u>x</u>']]
  ],
  [
    'code 0 in an earlier sequence of the same piece',
    [[`${E}[31mA${E}[0m${E}[1mB`, fg('#A00', 'A') + '<b>B</b>'], ['x', '<b>x</b>']]
  ],
  [
    'an underline closed by 24 stays closed',
    [[`${E}[4mu${E}[24mv`, '<u>u</u>v'], ['x', '<u></u>x']]
  ],
  [
    'an underline reopened after 24 is open again',
    [[`${E}[4m${E}[24m${E}[4m`, null], ['x', '<u>x</u>']]
  ],
  [
    'a 256-colour code is reopened',
    [[`${E}[38;5;196mred`, fg('#ff0000', 'red')], ['more', fg('#ff0000', 'more')]]
  ],
  [
    'a 256-colour code replaces the text colour before it',
    [[`${E}[32m${E}[38;5;244m`, null], ['x', fg('#808080', 'x')]]
  ],
  [
    'a text colour replaces a 256-colour code before it',
    [[`${E}[38;5;196m${E}[32m`, null], ['x', fg('#0A0', 'x')]]
  ],
  [
    'a 256-colour code beyond the palette is reopened as a plain span',
    [[`${E}[38;5;300m`, '<span></span>'], ['x', '<span>x</span>']]
  ],
  [
    'a 256-colour code keeps the background',
    [[`${E}[44m${E}[38;5;21m`, null], ['x', bg('#00A', fg('#0000ff', 'x'))]]
  ],
  ['code 0 drops a 256-colour code', [[`${E}[38;5;21m${E}[0m`, null], ['x', 'x']]],
  [
    'codes without effect change nothing',
    [[`${E}[31m${E}[2m${E}[22m${E}[2m`, null], ['x', fg('#A00', 'x')]]
  ],
  [
    'text without codes keeps the styles', [[`${E}[1m`, null], ['a', '<b>a</b>'], ['b', '<b>b</b>']]
  ],
  [
    'a piece made only of line feeds keeps the styles',
    [[`${E}[32m`, null], ['\n', fg('#0A0', '\n')], ['x', fg('#0A0', 'x')]]
  ],
];

for (const [name, pieces] of table) {
  test(name, () => {
    const f = new Filter({stream: true});
    pieces.forEach(([piece, want], i) => {
      const got = f.toHtml(piece);
      if (want !== null) assert.equal(got, want, `piece ${i + 1}`);
    });
  });
}

test('each stream has its own converter state', () => {
  const a = new Filter({stream: true});
  const b = new Filter({stream: true});
  a.toHtml(`${E}[31m`);
  b.toHtml(`${E}[1m`);
  assert.equal(a.toHtml('x'), fg('#A00', 'x'));
  assert.equal(b.toHtml('x'), '<b>x</b>');
});

test('a stored log converter does not remember styles', () => {
  const f = new Filter({stream: false});
  assert.equal(f.toHtml(`${E}[31mred`), fg('#A00', 'red'));
  assert.equal(f.toHtml('x'), 'x');
});

test('a long stream of codes without a category keeps the sticky list bounded', () => {
  const f = new Filter({stream: true});
  const noEffect = [2, 7, 22, 23, 25, 27, 28, 29, 38, 48, 50, 60, 70, 80];
  f.toHtml(`${E}[32m`);
  for (let i = 0; i < 5000; i++) {
    f.toHtml(`line ${i} ${E}[${noEffect[i % noEffect.length]}m${E}[22m\n`);
  }
  assert.equal(f.toHtml('x'), fg('#0A0', 'x'));
  assert.ok(f.sticky.length <= noEffect.length + 1, `sticky list grew to ${f.sticky.length}`);
});

// What the terminal shows: each visible character with the elements it stands in.
function seen(html) {
  const out = [];
  const stack = [];
  const entities = {amp: '&', lt: '<', gt: '>', quot: '"', apos: '\''};
  const re = /<\/([a-z]+)>|<([a-z]+)(?: style="([^"]*)")?>|&([a-z]+);|([^<&])/g;
  let m;
  while ((m = re.exec(html)) !== null) {
    if (m[1]) {
      assert.equal(stack.pop().split(' ')[0], m[1], 'elements close in order');
    } else if (m[2]) {
      stack.push(m[3] ? `${m[2]} ${m[3]}` : m[2]);
    } else {
      out.push(`${m[4] ? entities[m[4]] : m[5]} [${stack.join('>')}]`);
    }
  }
  assert.equal(stack.length, 0, 'every element is closed');
  return out;
}

test('a piece may end inside an escape sequence: two pieces show what one would', () => {
  const text = `a${E}[31mred${E}[1;4mB${E}[0m ${E}[38;5;196mX${E}[2KY${E}[1AZ\n${E}[m<&>${E}[94m.`;
  const whole = seen(new Filter({stream: true}).toHtml(text));
  assert.ok(whole.includes('r [span color:#A00]'), 'the colour is read');
  assert.ok(whole.includes('A []') === false && whole.includes('A [span color:#ff0000]'));
  for (let i = 1; i < text.length; i++) {
    const f = new Filter({stream: true});
    const html = f.toHtml(text.slice(0, i)) + f.toHtml(text.slice(i));
    assert.deepEqual(seen(html), whole, `split after ${JSON.stringify(text.slice(0, i))}`);
  }
});

test('an escape character without a sequence after it is not held for ever', () => {
  const f = new Filter({stream: true});
  assert.equal(f.toHtml(`x${E}`), 'x');
  assert.equal(f.toHtml('y'), 'y', 'the escape character alone is dropped');
  const long = `${E}[${'1;'.repeat(40)}`;
  assert.equal(f.toHtml(long + 'z'), `${'1;'.repeat(40).slice(3)}z`);
  assert.equal(f.toHtml(long), '1;'.repeat(40).slice(3), 'too long to be a code: read at once');
});
