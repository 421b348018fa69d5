import { describe, expect, it, vi, afterEach } from 'vitest';
import { formatBytes, formatStartTime, publicAddress,
  tunnelAddress, randomSubdomain, parsePort, isServerUrl, inCreationOrder, rejectionText, splitAtPort, statusTone, canonicalJson } from './format';

describe('formatBytes', () => {
  const GB = 1024 ** 3;
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1126, '1.1 KB'],
    [10239, '10 KB'], // 9.999 rounds to 10
    [1048575, '1024 KB'], // unit chosen before rounding
    [1048576, '1 MB'],
    [1024 ** 2 * 2.25, '2.3 MB'],
    [GB - 1, '1024 MB'],
    [GB, '1 GB'],
    [5 * GB, '5 GB'],
    [1023.5 * GB, '1023.5 GB'],
    [1024 ** 4 - 1, '1024 GB'],
    [1024 ** 4, '1 TB'],
    [1.5 * 1024 ** 4, '1.5 TB'],
    [1024 ** 5, '1024 TB'], // no unit beyond TB
    [Number.MAX_SAFE_INTEGER, '8192 TB'],
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('chooses the exact unit at every power of 1024', () => {
    for (const [i, unit] of ['B', 'KB', 'MB', 'GB', 'TB'].entries()) {
      expect(formatBytes(1024 ** i)).toBe(`1 ${unit}`);
      expect(formatBytes(3 * 1024 ** i)).toBe(`3 ${unit}`);
    }
  });
});

describe('parsePort', () => {
  it.each([
    ['3000', 3000],
    ['1', 1],
    ['65535', 65535],
    ['007', 7],
    ['12.7', null],
    ['1e3', null],
    ['0x10', null],
    ['+80', null],
    ['-5', null],
    ['  42', null],
    ['42 ', null],
    ['', null],
    ['abc', null],
    ['0', null],
    ['65536', null],
    ['999999', null],
    ['80abc', null],
    ['٣٠', null],
  ])('%j reads %j', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe('isServerUrl', () => {
  it.each([
    ['ws://tunnel.example.com:8080', true],
    ['wss://tunnel.example.com', true],
    ['WS://127.0.0.1:8080/path?x=1', true],
    ['ws://[::1]:8080', true],
    ['not a url', false],
    ['ws://tunnel.example.com:8080 ', false],
    [' ws://tunnel.example.com', false],
    ['ws://tun nel.example.com', false],
    ['http://tunnel.example.com', false],
    ['tunnel.example.com:8080', false],
    ['ws://', false],
    ['ws:///path', false],
    ['ws://host\\path', false],
    ['ws://host:99999', false],
    ['', false],
  ])('%j is %j', (text, ok) => {
    expect(isServerUrl(text)).toBe(ok);
  });
});

describe('inCreationOrder', () => {
  it('puts the oldest first and keeps first-seen order within one instant', () => {
    const seen = new Map<string, number>();
    const t = (id: string, created_at: string) => ({ id, created_at });
    const first = [t('b', '2024-05-06T13:45:12Z'), t('a', '2024-05-06T13:45:12Z'), t('c', '2024-05-06T13:40:00Z')];
    expect(inCreationOrder(first, seen).map((x) => x.id)).toEqual(['c', 'b', 'a']);
    // The backend's order changes from one call to the next; the page's does not.
    const again = [t('a', '2024-05-06T13:45:12Z'), t('d', '2024-05-06T13:45:12Z'), t('c', '2024-05-06T13:40:00Z'), t('b', '2024-05-06T13:45:12Z')];
    expect(inCreationOrder(again, seen).map((x) => x.id)).toEqual(['c', 'b', 'a', 'd']);
  });
});

describe('randomSubdomain', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [0.5, 'tunnel-i'],
    [0.25, 'tunnel-9'],
    [0.75, 'tunnel-r'],
    [0, 'tunnel-'],
    [0.123456789, `tunnel-${(0.123456789).toString(36).slice(2, 8)}`],
  ])('fraction %d gives %s', (fraction, expected) => {
    vi.spyOn(Math, 'random').mockReturnValue(fraction);
    expect(randomSubdomain()).toBe(expected);
  });

  it('uses at most six base-36 digits after "tunnel-"', () => {
    for (let i = 0; i < 500; i++) {
      const s = randomSubdomain();
      expect(s).toMatch(/^tunnel-[0-9a-z]{0,6}$/);
    }
  });

  it('takes exactly the first six digits of a long expansion', () => {
    const fraction = 0.987654321;
    const digits = fraction.toString(36).slice(2);
    expect(digits.length).toBeGreaterThan(6);
    expect(randomSubdomain(() => fraction)).toBe(`tunnel-${digits.slice(0, 6)}`);
  });

  it('draws a new value each time', () => {
    const values = [0.5, 0.25];
    expect(randomSubdomain(() => values.shift()!)).toBe('tunnel-i');
    expect(randomSubdomain(() => values.shift()!)).toBe('tunnel-9');
  });
});

describe('formatStartTime', () => {
  it('shows the local time of day without the date', () => {
    const text = '2024-03-05T14:07:09+00:00';
    expect(formatStartTime(text)).toBe(new Date(Date.UTC(2024, 2, 5, 14, 7, 9)).toLocaleTimeString());
    expect(formatStartTime(text)).not.toContain('2024');
  });

  it('reads fractions of a second', () => {
    expect(formatStartTime('2024-03-05T14:07:09.123456+00:00')).toBe(
      new Date(Date.UTC(2024, 2, 5, 14, 7, 9, 123)).toLocaleTimeString(),
    );
  });

  it('shows an unreadable text unchanged', () => {
    expect(formatStartTime('not a time')).toBe('not a time');
  });
});

describe('statusTone', () => {
  it.each([
    ['active', 'accent'],
    ['connecting', 'warning'],
    ['disconnected', 'error'],
    ['Active', 'error'],
    ['', 'error'],
  ])('%j is %s', (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});

describe('publicAddress', () => {
  it.each([
    ['http', 'my-app', null, 'http://my-app.tulvex.dev', true],
    ['https', 'my-app', null, 'https://my-app.tulvex.dev', true],
    ['https', 'api', 8443, 'https://api.tulvex.dev:8443', true],
    ['tcp', 'db', null, 'tcp://db.tulvex.dev', false],
    ['tcp', 'db', 7000, 'tcp://db.tulvex.dev:7000', false],
    // Read in any case, as the backend reads it; anything that is not https or tcp is served over http.
    ['HTTPS', 'x', null, 'https://x.tulvex.dev', true],
    ['ftp', 'x', null, 'http://x.tulvex.dev', true],
    // Host names ignore case: the address is written in lower case and can be opened.
    ['http', 'MyApp', null, 'http://myapp.tulvex.dev', true],
    // A subdomain that is no DNS label gives an address the browser cannot be sent to.
    ['http', 'my_app', null, 'http://my_app.tulvex.dev', false],
    ['http', 'a b', null, 'http://a b.tulvex.dev', false],
    ['http', '', null, 'http://.tulvex.dev', false],
  ] as const)('%s %s port %s -> %s', (protocol, subdomain, port, url, openable) => {
    expect(publicAddress(protocol, subdomain, 'tulvex.dev', port)).toEqual({ url, openable });
  });
});

describe('tunnelAddress', () => {
  it.each([
    // The address the server told wins over the compiled domain, and is kept as it is.
    ['http', 'app', 'http://app.example.com:8081', 'http://app.example.com:8081', 'app.example.com:8081', true],
    ['https', 'app', 'https://app.example.com', 'https://app.example.com', 'app.example.com', true],
    ['tcp', 'db', 'tcp://example.com:40001', 'tcp://example.com:40001', 'example.com:40001', false],
    ['http', 'x', 'http://a b.example.com', 'http://a b.example.com', 'a b.example.com', false],
    ['http', 'x', 'ftp://x.example.com', 'ftp://x.example.com', 'x.example.com', false],
    // None told: the compiled domain.
    ['https', 'app', null, 'https://app.tulvex.dev', 'app.tulvex.dev', true],
    ['tcp', 'db', undefined, 'tcp://db.tulvex.dev', 'db.tulvex.dev', false],
    ['http', 'app', '', 'http://app.tulvex.dev', 'app.tulvex.dev', true],
  ] as const)('%s %s told %j -> %s', (protocol, subdomain, told, url, host, openable) => {
    expect(tunnelAddress({ protocol, subdomain, public_url: told }, 'tulvex.dev', null)).toEqual({ url, host, openable });
  });
});

describe('rejectionText', () => {
  it.each([
    ['Server error: taken', 'Server error: taken'],
    ['', ''],
    [{ message: 'x' }, 'fallback'],
    [undefined, 'fallback'],
    [42, 'fallback'],
  ] as const)('%j -> %j', (e, text) => {
    expect(rejectionText(e, 'fallback')).toBe(text);
  });
});

describe('splitAtPort', () => {
  it.each([
    ['http://a.localhost:8081', ['http://a.localhost', ':8081']],
    ['https://a.example.com:8443/x?y=1', ['https://a.example.com', ':8443/x?y=1']],
    ['tcp://localhost:40001', ['tcp://localhost', ':40001']],
    ['https://a.example.com', ['https://a.example.com', '']],
    ['https://a.example.com/x:1', ['https://a.example.com/x:1', '']],
    ['not a url', ['not a url', '']],
  ])('%s', (url, parts) => expect(splitAtPort(url)).toEqual(parts));
});

describe('canonicalJson', () => {
  it('reads two values that differ only in key order as the same, at every depth', () => {
    const a = [{ id: 'x', reconnect: { attempt: 2, retry_in_ms: null }, status: 'connecting' }];
    const b = [{ status: 'connecting', reconnect: { retry_in_ms: null, attempt: 2 }, id: 'x' }];
    expect(canonicalJson(a)).toBe(canonicalJson(b));
    expect(canonicalJson(a)).toBe('[{"id":"x","reconnect":{"attempt":2,"retry_in_ms":null},"status":"connecting"}]');
  });
  it('tells a changed value and a changed order of the list', () => {
    expect(canonicalJson([{ a: 1 }])).not.toBe(canonicalJson([{ a: 2 }]));
    expect(canonicalJson([{ a: 1 }, { a: 2 }])).not.toBe(canonicalJson([{ a: 2 }, { a: 1 }]));
  });
});
