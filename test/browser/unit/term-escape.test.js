// Build output is hostile input: nothing in it may reach the page as markup.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadTerm} = require('./load.js');

const Filter = loadTerm();
const E = '\x1b';
const html = (text, options) => new Filter(options).toHtml(text);

test.describe('characters read as markup become the five XML references', () => {
  const table = [
    ['a less-than sign, a letter and a greater-than sign', '<b>', '&lt;b&gt;'],
    ['ampersand', 'a & b', 'a &amp; b'],
    [
      'an entity in the output stays visible as written', '&amp; &#60; &lt;',
      '&amp;amp; &amp;#60; &amp;lt;'
    ],
    ['double quote', 'say "hi"', 'say &quot;hi&quot;'],
    ['apostrophe', 'it\'s', 'it&apos;s'],
    ['a script element', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    [
      'an image with an error handler', '<img src=x onerror="alert(1)">',
      '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'
    ],
    [
      'an attribute breakout inside a coloured span', `${E}[31m" onmouseover="alert(1)`,
      '<span style="color:#A00">&quot; onmouseover=&quot;alert(1)</span>'
    ],
    [
      'a closing tag inside a span', `${E}[1m</b><script>x</script>`,
      '<b>&lt;/b&gt;&lt;script&gt;x&lt;/script&gt;</b>'
    ],
    [
      'markup hidden in a malformed colour code', `${E}[38;5;"><script>m`,
      '5;&quot;&gt;&lt;script&gt;m'
    ],
    [
      'markup after an escape without a bracket', `${E}<svg onload=alert(1)>`,
      '&lt;svg onload=alert(1)&gt;'
    ],
    ['a comment opener', '<!-- x -->', '&lt;!-- x --&gt;'],
    ['a CDATA section', '<![CDATA[x]]>', '&lt;![CDATA[x]]&gt;'],
  ];
  for (const [name, input, want] of table) {
    test(name, () => {
      assert.equal(html(input), want);
      assert.equal(new Filter({stream: true}).toHtml(input), want);
    });
  }
});

test('option values cannot break out of the style attribute', () => {
  const options = {fg: '#FFF" onclick="alert(1)', bg: '#000\'><script>x</script>'};
  assert.equal(
      html(`${E}[39ma${E}[49mb`, options),
      '<span style="color:#FFF&quot; onclick=&quot;alert(1)">a' +
          '<span style="background-color:#000&apos;&gt;&lt;script&gt;x&lt;/script&gt;">' +
          'b</span></span>');
});

// Every tag the converter writes, with its only possible attribute.
const TAG = /<(\/?)(b|u|blink|strike|span)(?: style="([^"<>&]*)")?>/g;
const STYLE =
    /^(color:#[0-9A-Fa-f]{3}(?:[0-9A-Fa-f]{3})?|background-color:#[0-9A-Fa-f]{3}|display:none)$/;

// Checks that the HTML consists only of the converter's balanced tags and escaped text.
function assertWellFormed(out, input) {
  const stack = [];
  let last = 0;
  const texts = [];
  for (const m of out.matchAll(TAG)) {
    texts.push(out.slice(last, m.index));
    last = m.index + m[0].length;
    if (m[1]) {
      assert.equal(stack.pop(), m[2], `unbalanced close in ${JSON.stringify(input)}`);
      assert.equal(m[3], undefined);
    } else {
      stack.push(m[2]);
      if (m[3] !== undefined) assert.match(m[3], STYLE, `style in ${JSON.stringify(input)}`);
    }
  }
  texts.push(out.slice(last));
  assert.deepEqual(stack, [], `left open in ${JSON.stringify(input)}`);
  for (const t of texts) {
    assert.doesNotMatch(t, /[<>"']/, `raw markup character in ${JSON.stringify(input)}`);
    assert.doesNotMatch(
        t.replace(/&(amp|lt|gt|quot|apos);/g, ''), /&/,
        `bare ampersand in ${JSON.stringify(input)}`);
    assert.doesNotMatch(t, /[\x1b\x08]/, `control character left in ${JSON.stringify(input)}`);
  }
}

test('random mixes of codes and markup characters give only balanced tags and escaped text', () => {
  const alphabet = [
    '<', '>', '&', '"', '\'', E,    E + '[', '[', '0',     '1', '3',  '4',   '5', '8', '9',
    ';', 'm', 'K', 'A', '\b', '\n', 'x',     ' ', '38;5;', '2', '4m', '31m', '=', '/'
  ];
  let seed = 12345;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const stream = new Filter({stream: true});
  for (let i = 0; i < 3000; i++) {
    let input = '';
    const len = 1 + rnd(40);
    for (let j = 0; j < len; j++) input += alphabet[rnd(alphabet.length)];
    assertWellFormed(html(input), input);
    assertWellFormed(stream.toHtml(input), input);
  }
});
