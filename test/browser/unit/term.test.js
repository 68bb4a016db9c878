// The log terminal's converter on whole texts (a stored log): codes, forms and palettes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadTerm} = require('./load.js');

const Filter = loadTerm();
const E = '\x1b';
const html = (text, options) => new Filter(options).toHtml(text);
const fg = (c, inner) => `<span style="color:${c}">${inner}</span>`;
const bg = (c, inner) => `<span style="background-color:${c}">${inner}</span>`;

const BASE = [
  '#000', '#A00', '#0A0', '#A50', '#00A', '#A0A', '#0AA', '#AAA', '#555', '#F55', '#5F5', '#FF5',
  '#55F', '#F5F', '#5FF', '#FFF'
];

function cases(table) {
  for (const [name, input, want, options] of table) {
    test(name, () => assert.equal(html(input, options), want));
  }
}

test.describe('the page example and nesting', () => {
  cases([
    [
      'red, then bold inside it, both closed by code 0', `${E}[31mred ${E}[1mbold ${E}[0mplain`,
      '<span style="color:#A00">red <b>bold </b></span>plain'
    ],
    [
      'colours nest instead of replacing each other', `${E}[31ma${E}[32mb${E}[44mc`,
      fg('#A00', 'a' + fg('#0A0', 'b' + bg('#00A', 'c')))
    ],
    [
      'elements still open at the end are closed innermost first', `${E}[1m${E}[4m${E}[9mx`,
      '<b><u><strike>x</strike></u></b>'
    ],
    ['code 0 with nothing open writes nothing', `${E}[0ma${E}[0m`, 'a'],
    ['an empty code list counts as code 0', `${E}[1mbold${E}[mplain`, '<b>bold</b>plain'],
    [
      'several codes in one sequence apply in turn', `${E}[1;31;42mx`,
      '<b>' + fg('#A00', bg('#0A0', 'x')) + '</b>'
    ],
    [
      'a code 0 inside a list closes what came before it in the list', `${E}[1;0;4mx`,
      '<b></b><u>x</u>'
    ],
    ['leading zeros are read as the same code', `${E}[01;031mx`, '<b>' + fg('#A00', 'x') + '</b>'],
    [
      'an element opened with no text after it is still closed', `a${E}[31m`,
      'a<span style="color:#A00"></span>'
    ],
    ['no codes: plain text unchanged', 'just text, 100% plain', 'just text, 100% plain'],
    ['empty text', '', ''],
  ]);
  test('absent text gives the empty text', () => {
    assert.equal(html(undefined), '');
    assert.equal(html(null), '');
  });
});

test.describe('every code of the table', () => {
  const table = [
    ['1 bold', 1, '<b>x</b>'],
    ['3 underline', 3, '<u>x</u>'],
    ['4 underline', 4, '<u>x</u>'],
    ['5 blink', 5, '<blink>x</blink>'],
    ['6 blink', 6, '<blink>x</blink>'],
    ['8 hidden', 8, '<span style="display:none">x</span>'],
    ['9 strike-through', 9, '<strike>x</strike>'],
    ['39 default text colour', 39, fg('#FFF', 'x')],
    ['49 default background', 49, bg('#000', 'x')],
  ];
  for (let c = 30; c <= 37; c++) table.push([`${c} text colour`, c, fg(BASE[c - 30], 'x')]);
  for (let c = 40; c <= 47; c++) table.push([`${c} background`, c, bg(BASE[c - 40], 'x')]);
  for (let c = 90; c <= 97; c++)
    table.push([`${c} bright text colour`, c, fg(BASE[8 + c - 90], 'x')]);
  for (let c = 100; c <= 107; c++) {
    table.push([`${c} bright background`, c, bg(BASE[8 + c - 100], 'x')]);
  }
  for (const c of [2, 7, 10, 22, 23, 25, 27, 28, 29, 38, 48, 50, 89, 98, 99, 108, 255, 999]) {
    table.push([`${c} does nothing`, c, 'x']);
  }
  for (const [name, code, want] of table) {
    test(name, () => assert.equal(html(`${E}[${code}mx`), want));
  }

  test('the palette is written exactly as listed', () => {
    assert.deepEqual(
        BASE.map((c, i) => html(`${E}[${i < 8 ? 30 + i : 82 + i}mx`)), BASE.map((c) => fg(c, 'x')));
  });

  test('the reset colours come from the options', () => {
    const options = {fg: '#ABC', bg: '#123'};
    assert.equal(html(`${E}[39ma${E}[49mb`, options), fg('#ABC', 'a' + bg('#123', 'b')));
  });

  cases([
    ['24 closes an innermost underline', `${E}[4mu${E}[24mx`, '<u>u</u>x'],
    ['24 closes an underline from code 3 too', `${E}[1m${E}[3mu${E}[24mx`, '<b><u>u</u>x</b>'],
    [
      '24 leaves an underline that is not innermost', `${E}[4m${E}[1mx${E}[24my`, '<u><b>xy</b></u>'
    ],
    ['24 with nothing open does nothing', `${E}[24mx`, 'x'],
    ['24 closes one underline only', `${E}[4m${E}[4ma${E}[24mb`, '<u><u>a</u>b</u>'],
  ]);
});

test.describe('the other forms', () => {
  cases([
    ['erase-in-line without a digit', `a${E}[Kb`, 'ab'],
    ['erase-in-line 0', `a${E}[0Kb`, 'ab'],
    ['erase-in-line 1', `a${E}[1Kb`, 'ab'],
    ['erase-in-line 2', `a${E}[2Kb`, 'ab'],
    ['a K after another digit is no erase-line: the letter stays', `a${E}[3Kb`, 'aKb'],
    ['cursor up one line shows as the letter A', `a${E}[1Ab`, 'aAb'],
    ['a movement without a number keeps its letter', `${E}[Hx`, 'Hx'],
    ['at most three digits or semicolons are dropped', `${E}[10;20H`, '20H'],
    ['a code of four digits is no code list', `${E}[1234mx`, '4mx'],
    ['an empty code between semicolons is no code list', `${E}[1;;2mx`, '2mx'],
    ['an escape without a bracket loses the escape only', `${E}(Bx`, '(Bx'],
    ['an escape at the very end is dropped', `x${E}`, 'x'],
    ['an escape and bracket at the very end are dropped', `x${E}[3`, 'x'],
    ['two escapes in a row', `${E}${E}[1mx`, '<b>x</b>'],
    ['backspaces are dropped without removing the character before them', 'ab\b\bc', 'abc'],
    ['a backspace between an escape and its bracket', `${E}\b[1mx`, '[1mx'],
    ['line feeds stay text', 'a\n\nb\n', 'a\n\nb\n'],
    ['line feeds inside a colour stay inside it', `${E}[32ma\nb`, fg('#0A0', 'a\nb')],
    ['carriage returns and tabs are text', 'a\r\n\tb', 'a\r\n\tb'],
    [
      'with newline handling on, each line feed is a line break', 'a\n\nb', 'a<br/><br/>b',
      {newline: true}
    ],
  ]);
});

test.describe('256-colour codes', () => {
  // Component levels of the colour cube, written out rather than computed.
  const LEVEL = ['00', '5f', '87', 'af', 'd7', 'ff'];
  const c256 = (n) => html(`${E}[38;5;${n}mx`);

  cases([
    ['196 is pure red', `${E}[38;5;196mx`, fg('#ff0000', 'x')],
    ['244 is mid grey', `${E}[38;5;244mx`, fg('#808080', 'x')],
    ['16 is cube black', `${E}[38;5;16mx`, fg('#000000', 'x')],
    ['231 is cube white', `${E}[38;5;231mx`, fg('#ffffff', 'x')],
    ['232 starts the grey ramp', `${E}[38;5;232mx`, fg('#080808', 'x')],
    ['255 ends the grey ramp', `${E}[38;5;255mx`, fg('#eeeeee', 'x')],
    ['17 is the first blue step', `${E}[38;5;17mx`, fg('#00005f', 'x')],
    ['index 1 is the 16-colour red', `${E}[38;5;1mx`, fg('#A00', 'x')],
    ['index 15 is the 16-colour white', `${E}[38;5;15mx`, fg('#FFF', 'x')],
    ['an index beyond the palette opens a span without style', `${E}[38;5;256mx`, '<span>x</span>'],
    ['a long index beyond the palette', `${E}[38;5;123456mx`, '<span>x</span>'],
    ['closed by code 0', `${E}[38;5;196mx${E}[0my`, fg('#ff0000', 'x') + 'y'],
    ['nested in a bold element', `${E}[1m${E}[38;5;21mx`, '<b>' + fg('#0000ff', 'x') + '</b>'],
    // Only the exact form is a 256-colour code; followed by more codes it is a plain list,
    // where 38 does nothing, 5 blinks and 196 does nothing.
    ['with more codes after it, it is a code list', `${E}[38;5;196;1mx`, '<blink><b>x</b></blink>'],
  ]);

  test('the 216 cube entries', () => {
    for (let r = 0; r < 6; r++) {
      for (let g = 0; g < 6; g++) {
        for (let b = 0; b < 6; b++) {
          const n = 16 + 36 * r + 6 * g + b;
          assert.equal(c256(n), fg('#' + LEVEL[r] + LEVEL[g] + LEVEL[b], 'x'), `index ${n}`);
        }
      }
    }
  });

  test('the 24 grey ramp entries', () => {
    const greys = [
      8,   18,  28,  38,  48,  58,  68,  78,  88,  98,  108, 118,
      128, 138, 148, 158, 168, 178, 188, 198, 208, 218, 228, 238
    ];
    greys.forEach((v, i) => {
      const h = v.toString(16).padStart(2, '0');
      assert.equal(c256(232 + i), fg('#' + h + h + h, 'x'), `index ${232 + i}`);
    });
  });
});

test('a converter that is not streaming carries nothing from one text to the next', () => {
  const f = new Filter();
  assert.equal(f.toHtml(`${E}[31m${E}[1mred`), fg('#A00', '<b>red</b>'));
  assert.equal(f.toHtml('next'), 'next');
});
