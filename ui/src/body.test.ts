import { describe, expect, it } from 'vitest';
import {
  base64Size,
  decodeBase64,
  formFields,
  formatDuration,
  headerParameter,
  headerValue,
  hexLine,
  hexLineCount,
  multipartParts,
  previewBody,
  reindentJson,
  statusClass,
  wrapLines,
} from './body';

const bytes = (s: string) => new TextEncoder().encode(s);
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);

describe('previewBody', () => {
  it.each([
    ['empty', new Uint8Array(), 'application/json', false, 'empty'],
    ['declared JSON', bytes('{"a":1}'), 'application/json; charset=utf-8', false, 'json'],
    ['a +json type', bytes('[1]'), 'application/problem+json', false, 'json'],
    ['JSON without a type', bytes(' {"a":1}'), undefined, false, 'json'],
    ['declared JSON that does not parse (cut)', bytes('{"a":'), 'application/json', true, 'text'],
    ['text/html stays text', bytes('<b>x</b>'), 'text/html', false, 'text'],
    ['SVG is text, never an image', bytes('<svg/>'), 'image/svg+xml', false, 'text'],
    ['PNG with its signature', PNG, 'image/png', false, 'image'],
    ['PNG type, other bytes', bytes('GIF89a'), 'IMAGE/PNG', false, 'hex'],
    ['a cut image', PNG, 'image/png', true, 'hex'],
    ['readable bytes without a type', bytes('plain words\n'), undefined, false, 'text'],
    ['control bytes without a type', Uint8Array.from([1, 2, 3]), undefined, false, 'hex'],
    ['declared binary', bytes('abc'), 'application/octet-stream', false, 'hex'],
    ['invalid UTF-8 without a type', Uint8Array.from([0xc3, 0x28]), undefined, false, 'hex'],
    ['a form', bytes('a=1&b=2'), 'application/x-www-form-urlencoded', false, 'form'],
    ['a "form" with spaces is text', bytes('not a form\nat all'), 'application/x-www-form-urlencoded', false, 'text'],
    ['multipart', bytes('--b\r\n\r\nx\r\n--b--'), 'multipart/form-data; boundary=b', false, 'multipart'],
    ['multipart without its boundary', bytes('plain'), 'multipart/form-data; boundary=b', false, 'text'],
  ])('%s', (_name, body, type, cut, kind) => {
    expect(previewBody(body, type, cut).kind).toBe(kind);
  });

  it('pretty-prints JSON and keeps a character cut in half out of a text preview', () => {
    expect(previewBody(bytes('{"a":[1,2]}'), 'application/json', false)).toEqual({
      kind: 'json',
      text: '{\n  "a": [\n    1,\n    2\n  ]\n}',
    });
    const cut = bytes('caf\u00e9').subarray(0, 4); // the é's first byte only
    expect(previewBody(cut, 'text/plain', true)).toEqual({ kind: 'text', text: 'caf' });
  });

  it.each([
    ['large integers', '{"id":12345678901234567890}', '{\n  "id": 12345678901234567890\n}'],
    ['numbers out of range and trailing zeros', '[1e400,1.10,-0]', '[\n  1e400,\n  1.10,\n  -0\n]'],
    ['a repeated key', '{"a":1,"a":2}', '{\n  "a": 1,\n  "a": 2\n}'],
    ['escapes', '{"s":"\\u003c \\" , : { [ \\\\"}', '{\n  "s": "\\u003c \\" , : { [ \\\\"\n}'],
    ['empty containers and whitespace', ' { "o" : { } , "l" :[ \n] }', '{\n  "o": {},\n  "l": []\n}'],
  ])('re-indents JSON keeping its tokens as sent: %s', (_name, sent, shown) => {
    expect(reindentJson(sent)).toBe(shown);
    expect(previewBody(bytes(sent), 'application/json', false)).toEqual({ kind: 'json', text: shown });
  });

  it('lays out ordinary JSON as JSON.stringify does', () => {
    const value = { a: [1, { b: null, c: [true, 'x'] }], d: {}, e: [], f: 'q"\\' };
    expect(reindentJson(JSON.stringify(value))).toBe(JSON.stringify(value, null, 2));
  });

  it('a hex dump covers the whole preview, 16 bytes a line, each line made on demand', () => {
    const p = previewBody(new Uint8Array(65536).fill(0x41), 'application/octet-stream', false);
    expect(p.kind).toBe('hex');
    if (p.kind !== 'hex') return;
    expect(hexLineCount(p.bytes)).toBe(4096);
    expect(hexLine(p.bytes, 4095)).toBe('0000fff0  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA');
    const short = Uint8Array.from([0xff, 0x20, 0x7e]);
    expect(hexLineCount(short)).toBe(1);
    expect(hexLine(short, 0)).toBe(`00000000  ff 20 7e${' '.repeat(39)}  . ~`);
  });

  it('an image is a data: URL of its own bytes', () => {
    const p = previewBody(PNG, 'image/png', false);
    expect(p.kind === 'image' && decodeBase64(p.src.slice('data:image/png;base64,'.length))).toEqual(PNG);
  });
});

describe('helpers', () => {
  it('decodes base64 to bytes', () => {
    expect(Array.from(decodeBase64('AP8='))).toEqual([0, 255]);
  });

  it('finds a header in any letter case', () => {
    expect(headerValue([['Content-Type', 'a'], ['content-type', 'b']], 'CONTENT-TYPE')).toBe('a');
    expect(headerValue([], 'x')).toBeUndefined();
  });

  it.each([
    [101, 'other'],
    [200, 'success'],
    [299, 'success'],
    [304, 'redirect'],
    [404, 'client'],
    [502, 'server'],
    [600, 'other'],
  ] as const)('status %i is %s', (status, cls) => {
    expect(statusClass(status)).toBe(cls);
  });

  it.each([
    [0, '0 ms'],
    [450, '0.5 ms'],
    [9_949, '9.9 ms'],
    [12_345, '12 ms'],
    [999_499, '999 ms'],
    [999_500, '1 s'],
    [2_345_678, '2.35 s'],
  ])('%i µs reads %s', (us, text) => {
    expect(formatDuration(us)).toBe(text);
  });
});

describe('form and multipart bodies', () => {
  it.each([
    ['plain fields in order, repeats kept', 'a=1&b=two&a=3', [['a', '1'], ['b', 'two'], ['a', '3']]],
    ['+ and percent escapes, UTF-8', 'q=caf%C3%A9+au+lait&%26=%3D', [['q', 'café au lait'], ['&', '=']]],
    ['a name without a value, empty pairs skipped', 'flag&&x=', [['flag', ''], ['x', '']]],
    ['an ill-formed escape stays as sent', 'p=100%+sure&bad=%E0%A4', [['p', '100% sure'], ['bad', '%E0%A4']]],
  ])('form fields: %s', (_name, text, fields) => {
    expect(formFields(text)).toEqual(fields);
  });

  it.each([
    ['multipart/form-data; boundary=abc', 'abc'],
    ['multipart/form-data; BOUNDARY="a b;c"', 'a b;c'],
    ['multipart/mixed;boundary="q\\"x"', 'q"x'],
    ['text/plain', undefined],
  ])('the boundary of %s', (type, boundary) => {
    expect(headerParameter(type, 'boundary')).toBe(boundary);
  });

  const form =
    'preamble\r\n--XyZ\r\nContent-Disposition: form-data; name="title"\r\n\r\nHello\r\nworld\r\n' +
    '--XyZ\r\nContent-Disposition: form-data; name="f"; filename="a.bin"\r\nContent-Type: application/octet-stream\r\n\r\n' +
    '\x00\x01--XyZ-not-a-boundary\r\n--XyZ--\r\nepilogue';

  it('splits a multipart body into its parts, headers and bytes', () => {
    const parts = multipartParts(Uint8Array.from(form, (c) => c.charCodeAt(0)), 'XyZ', false);
    expect(parts?.map((p) => [p.headers, String.fromCharCode(...p.body), p.cut])).toEqual([
      [[['Content-Disposition', 'form-data; name="title"']], 'Hello\r\nworld', false],
      [
        [
          ['Content-Disposition', 'form-data; name="f"; filename="a.bin"'],
          ['Content-Type', 'application/octet-stream'],
        ],
        '\x00\x01--XyZ-not-a-boundary',
        false,
      ],
    ]);
  });

  it('a body cut by the capture ends in a part marked cut, each part previewed by its type', () => {
    const cutAt = form.indexOf('--XyZ--') - 4;
    const p = previewBody(Uint8Array.from(form.slice(0, cutAt), (c) => c.charCodeAt(0)), 'multipart/form-data; boundary=XyZ', true);
    expect(p.kind).toBe('multipart');
    if (p.kind !== 'multipart') return;
    expect(p.parts.map((x) => [x.preview.kind, x.cut, x.size])).toEqual([
      ['text', false, 12],
      ['hex', true, cutAt - form.indexOf('\x00')],
    ]);
    expect(multipartParts(bytes('no boundary here'), 'XyZ', false)).toBeNull();
  });
});

describe('line layout', () => {
  it.each([
    ['short lines stay', 'ab\ncd', 10, ['ab', 'cd']],
    ['CRLF and empty lines', 'a\r\n\r\nb', 10, ['a', '', 'b']],
    ['a long line goes on in the next', 'abcdefghijklmnopqrst', 8, ['abcdefgh', 'ijklmnop', 'qrst']],
    ['a surrogate pair is never split', '1234567\u{1F600}x', 8, ['1234567', '\u{1F600}x']],
  ])('%s', (_name, text, columns, lines) => {
    expect(wrapLines(text, columns)).toEqual(lines);
  });

  it('counts base64 bytes without decoding', () => {
    for (const s of ['', 'a', 'ab', 'abc', 'abcd']) expect(base64Size(btoa(s))).toBe(s.length);
  });
});
