// Terminal output (colour and style escape codes) to HTML for the job page's log terminal.
// Build output is untrusted: every piece of text is escaped, and attribute values are only
// ever written from the palette or the converter's own options, escaped as well.
var Filter = (function() {
  'use strict';

  var BASE = [
    '#000', '#A00', '#0A0', '#A50', '#00A', '#A0A', '#0AA', '#AAA', '#555', '#F55', '#5F5', '#FF5',
    '#55F', '#F5F', '#5FF', '#FFF'
  ];

  function hex2(v) {
    var s = v.toString(16);
    return s.length < 2 ? '0' + s : s;
  }

  // Entries 16 to 231 form the 6x6x6 colour cube, 232 to 255 the grey ramp.
  var PALETTE = (function() {
    var p = BASE.slice();
    var level = function(l) {
      return l === 0 ? 0 : 40 * l + 55;
    };
    for (var r = 0; r < 6; r++) {
      for (var g = 0; g < 6; g++) {
        for (var b = 0; b < 6; b++) {
          p[16 + 36 * r + 6 * g + b] = '#' + hex2(level(r)) + hex2(level(g)) + hex2(level(b));
        }
      }
    }
    for (var i = 232; i < 256; i++) {
      var c = hex2(10 * (i - 232) + 8);
      p[i] = '#' + c + c + c;
    }
    return p;
  })();

  var ENTITIES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&apos;'};

  function escapeXml(text) {
    return String(text).replace(/[&<>"']/g, function(ch) {
      return ENTITIES[ch];
    });
  }

  // One alternative per form, in order of precedence (the comments give the capture groups);
  // every character starts one of them, so the scan anchored at lastIndex never stalls.
  var TOKEN = new RegExp(
      [
        '(\\x08+)',                                  // 1: backspaces
        '(\\x1b\\[[012]?K)',                         // 2: erase in line
        '(\\x1b\\[38;5;(\\d+)m)',                    // 3, 4: 256-colour text colour
        '(\\n+)',                                    // 5: line feeds
        '(\\x1b\\[((?:\\d{1,3}(?:;\\d{1,3})*)?)m)',  // 6, 7: graphic rendition codes
        '(\\x1b\\[?[\\d;]{0,3})',                    // 8: any other escape
        '([^\\x08\\x1b\\n]+)'                        // 9: text
      ].join('|'),
      'y');

  // Sticky categories: a later code of a category replaces the earlier one.
  function category(code) {
    if (code === 1) return 'bold';
    if (code === 3 || code === 4) return 'underline';
    if (code === 5 || code === 6) return 'blink';
    if (code === 8) return 'hide';
    if (code === 9) return 'strike';
    if ((code >= 30 && code <= 37) || code === 39 || (code >= 90 && code <= 97))
      return 'foreground';
    if ((code >= 40 && code <= 47) || code === 49 || (code >= 100 && code <= 107))
      return 'background';
    return null;
  }

  function Filter(options) {
    options = options || {};
    this.opts = {
      fg: options.fg !== undefined ? options.fg : '#FFF',
      bg: options.bg !== undefined ? options.bg : '#000',
      newline: !!options.newline,
      stream: !!options.stream
    };
    this.stack = [];
    this.out = [];
    // Entries are {code: n} for rendition codes and {color: n} for 256-colour codes.
    this.sticky = [];
    // Streaming: the unfinished escape sequence a piece ended with, read with the next piece.
    this.held = '';
  }

  // An escape sequence still open at the end of a piece ("\x1b", "\x1b[", "\x1b[3"): a piece
  // may end anywhere, and one read alone would show the rest of the sequence ("1m") as text.
  var UNFINISHED = /\x1b(?:\[[\d;]*)?$/;
  var MAX_HELD = 32;

  Filter.prototype.open = function(tag, style) {
    this.stack.push(tag);
    this.out.push(
        style === undefined ? '<' + tag + '>' : '<' + tag + ' style="' + escapeXml(style) + '">');
  };

  Filter.prototype.closeAll = function() {
    while (this.stack.length) this.out.push('</' + this.stack.pop() + '>');
  };

  Filter.prototype.color256 = function(n) {
    if (n < PALETTE.length)
      this.open('span', 'color:' + PALETTE[n]);
    else
      this.open('span');
  };

  Filter.prototype.code = function(c) {
    if (c === 0)
      this.closeAll();
    else if (c === 1)
      this.open('b');
    else if (c === 3 || c === 4)
      this.open('u');
    else if (c === 5 || c === 6)
      this.open('blink');
    else if (c === 8)
      this.open('span', 'display:none');
    else if (c === 9)
      this.open('strike');
    else if (c === 24) {
      if (this.stack.length && this.stack[this.stack.length - 1] === 'u') {
        this.out.push('</' + this.stack.pop() + '>');
      }
    } else if (c >= 30 && c <= 37)
      this.open('span', 'color:' + PALETTE[c - 30]);
    else if (c === 39)
      this.open('span', 'color:' + this.opts.fg);
    else if (c >= 40 && c <= 47)
      this.open('span', 'background-color:' + PALETTE[c - 40]);
    else if (c === 49)
      this.open('span', 'background-color:' + this.opts.bg);
    else if (c >= 90 && c <= 97)
      this.open('span', 'color:' + PALETTE[8 + c - 90]);
    else if (c >= 100 && c <= 107)
      this.open('span', 'background-color:' + PALETTE[8 + c - 100]);
  };

  // Removes the earlier entry that the new one supersedes and appends the new one, so the
  // list stays in the order the codes took effect (which matters for 24 after 3 or 4) and
  // holds each code at most once.
  Filter.prototype.remember = function(entry, cat) {
    this.sticky = this.sticky.filter(function(e) {
      if (cat) return e.cat !== cat;
      return !(e.code === entry.code && e.cat === null);
    });
    entry.cat = cat;
    this.sticky.push(entry);
  };

  Filter.prototype.stickCode = function(c) {
    if (c === 0) {
      this.sticky = [{code: 0, cat: null}];
      return;
    }
    this.remember({code: c}, category(c));
  };

  Filter.prototype.reopen = function() {
    for (var i = 0; i < this.sticky.length; i++) {
      var e = this.sticky[i];
      if (e.color !== undefined)
        this.color256(e.color);
      else
        this.code(e.code);
    }
  };

  Filter.prototype.toHtml = function(text) {
    text = text === undefined || text === null ? '' : String(text);
    this.stack = [];
    this.out = [];
    if (this.opts.stream) {
      text = this.held + text;
      this.held = '';
      var open = UNFINISHED.exec(text);
      if (open && text.length - open.index <= MAX_HELD) {
        this.held = text.slice(open.index);
        text = text.slice(0, open.index);
      }
      this.reopen();
    }

    var m;
    TOKEN.lastIndex = 0;
    while (TOKEN.lastIndex < text.length && (m = TOKEN.exec(text)) !== null) {
      if (m[1] !== undefined || m[2] !== undefined || m[8] !== undefined) {
        continue;
      } else if (m[3] !== undefined) {
        var n = parseInt(m[4], 10);
        this.color256(n);
        // A 256-colour code is a text colour: it takes the foreground entry's place.
        if (this.opts.stream) this.remember({color: n}, 'foreground');
      } else if (m[5] !== undefined) {
        this.out.push(this.opts.newline ? new Array(m[5].length + 1).join('<br/>') : m[5]);
      } else if (m[6] !== undefined) {
        var codes = m[7] === '' ? ['0'] : m[7].split(';');
        for (var i = 0; i < codes.length; i++) {
          var c = parseInt(codes[i], 10);
          this.code(c);
          if (this.opts.stream) this.stickCode(c);
        }
      } else {
        this.out.push(escapeXml(m[9]));
      }
    }
    this.closeAll();
    var html = this.out.join('');
    this.out = [];
    return html;
  };

  return Filter;
})();

if (typeof module !== 'undefined' && module.exports) {
  module.exports = Filter;
}
