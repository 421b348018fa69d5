import { describe, expect, it } from 'vitest';
import { decodeBase64, formatDuration, headerValue, previewBody, reindentJson, statusClass } from './body';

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

  it('a hex preview shows at most 2 KB, 16 bytes a line', () => {
    const p = previewBody(new Uint8Array(5000).fill(0x41), 'application/octet-stream', false);
    expect(p.kind).toBe('hex');
    if (p.kind !== 'hex') return;
    expect(p.shown).toBe(2048);
    const lines = p.text.split('\n');
    expect(lines).toHaveLength(128);
    expect(lines[127]).toBe('000007f0  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA');
    const short = previewBody(Uint8Array.from([0xff, 0x20, 0x7e]), 'application/octet-stream', false);
    expect(short.kind === 'hex' && short.text).toBe(`00000000  ff 20 7e${' '.repeat(39)}  . ~`);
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
