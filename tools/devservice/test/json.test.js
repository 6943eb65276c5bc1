'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseJson, parseJsonBytes, canonicalBytes, stringify, JsonSyntaxError } = require('../lib/json');

const canonical = (text) => canonicalBytes(parseJson(text)).toString('utf8');

test('canonical form sorts members by their UTF-8 bytes at every level and keeps array order', () => {
  const cases = [
    ['{"b":1,"a":2}', '{"a":2,"b":1}'],
    ['{"ab":1,"a":2}', '{"a":2,"ab":1}'],
    [' { "z" : [ {"y":1,"x":2}, 3 ], "a" : {"d":null,"c":true,"b":false} } ', '{"a":{"b":false,"c":true,"d":null},"z":[{"x":2,"y":1},3]}'],
    // U+FFFD is EF BF BD and U+1F600 is F0 9F 98 80 in UTF-8, while in UTF-16 the surrogate
    // D83D sorts below FFFD: the byte order must win.
    ['{"\\ud83d\\ude00":1,"\\ufffd":2,"z":3,"é":4}', '{"z":3,"é":4,"\ufffd":2,"\u{1F600}":1}'],
    ['[]', '[]'],
    ['{}', '{}'],
    ['{"a":{"a":1,"a":2}}', '{"a":{"a":2}}'],
  ];
  for (const [input, expected] of cases) assert.equal(canonical(input), expected, input);
});

test('canonical strings escape quote, backslash and control characters only', () => {
  const input = '{"k\\ney":"q\\"b\\\\s\\/ \\u007f \\u0001\\b\\t\\n\\f\\r \\u001f é \\ud83d\\ude00 \\u2028"}';
  const expected = '{"k\\ney":"q\\"b\\\\s/ \x7f \\u0001\\b\\t\\n\\f\\r \\u001f é \u{1F600} \u2028"}';
  assert.equal(canonical(input), expected);
});

test('canonical numbers: 64-bit integers exact, other numbers as the C++ writer prints them', () => {
  // Expected texts are those of nlohmann::json::dump() for the same input.
  const cases = [
    ['18446744073709551615', '18446744073709551615'],
    ['-9223372036854775808', '-9223372036854775808'],
    ['18446744073709551616', '1.8446744073709552e+19'],
    ['-9223372036854775809', '-9.223372036854776e+18'],
    ['-0', '0'],
    ['100', '100'],
    ['1.5', '1.5'],
    ['2.0', '2.0'],
    ['3.0e0', '3.0'],
    ['1E2', '100.0'],
    ['1e14', '100000000000000.0'],
    ['1e15', '1e+15'],
    ['1e20', '1e+20'],
    ['123456789012345.6', '123456789012345.6'],
    ['0.1', '0.1'],
    ['1e-4', '0.0001'],
    ['0.00001', '1e-05'],
    ['-1.25e-7', '-1.25e-07'],
    ['0.0', '0.0'],
    ['-0.0', '-0.0'],
    ['5e-324', '5e-324'],
    ['1.7976931348623157e308', '1.7976931348623157e+308'],
  ];
  for (const [input, expected] of cases) assert.equal(canonical(`[${input}]`), `[${expected}]`, input);
});

test('the reader refuses what the launcher refuses, with the place of the fault', () => {
  const cases = [
    ['{"a":1', /unexpected end of input/],
    ['{"a":1}x', /after the value/],
    ['{"a" 1}', /expected ':'/],
    ['[1,]', /unexpected character ']'/],
    ['{"a":01}', /expected ',' or '}'/],
    ['"\\ud800"', /high surrogate without its low half/],
    ['"\\udc00"', /lone low surrogate/],
    ['"a\nb"', /control character in string/],
    ['"\\x"', /invalid escape/],
    ['1e400', /number out of range/],
    ['\ufeff{}', /unexpected character 'U\+FEFF'/],
    ['[[[1]]]', /nesting deeper than 2/, { maxDepth: 2 }],
    ['', /unexpected end of input at offset 0/],
  ];
  for (const [input, pattern, options] of cases) {
    assert.throws(() => parseJson(input, options), (err) => err instanceof JsonSyntaxError && pattern.test(err.message), JSON.stringify(input));
  }
  assert.throws(() => parseJsonBytes(Buffer.from([0x22, 0xc3, 0x28, 0x22])), /not valid UTF-8/);
  assert.throws(() => parseJsonBytes(Buffer.from('\ufeff{}', 'utf8')), /U\+FEFF/);
});

test('a member named __proto__ is kept as data', () => {
  const doc = parseJson('{"__proto__":{"x":1},"a":2}');
  assert.equal(canonicalBytes(doc).toString(), '{"__proto__":{"x":1},"a":2}');
  assert.equal(stringify(doc), '{"__proto__":{"x":1},"a":2}');
});

test('the plain writer keeps member order and exact numbers', () => {
  const doc = parseJson('{"b":18446744073709551615,"a":[1.5,{"y":null,"x":"\\n"}],"e":{},"f":[]}');
  assert.equal(stringify(doc), '{"b":18446744073709551615,"a":[1.5,{"y":null,"x":"\\n"}],"e":{},"f":[]}');
  assert.equal(
    stringify(doc, 2),
    '{\n  "b": 18446744073709551615,\n  "a": [\n    1.5,\n    {\n      "y": null,\n      "x": "\\n"\n    }\n  ],\n  "e": {},\n  "f": []\n}',
  );
});
