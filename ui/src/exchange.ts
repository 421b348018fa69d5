// What the inspector does with captured exchanges beyond showing them: their kind, the list's filter,
// a curl command that sends a request again, and a HAR 1.2 document of a tunnel's history.
import { headerValue, mediaType, statusClass, type StatusClass } from './body';
import type { ExchangeDetail, ExchangeSummary } from './types';

export type ExchangeKind = 'http' | 'websocket' | 'tcp';

/** A TCP connection, an upgraded (WebSocket) exchange, or a plain HTTP exchange. */
export function exchangeKind(x: ExchangeSummary): ExchangeKind {
  if (x.kind) return x.kind;
  if (x.method === 'TCP') return 'tcp';
  if (x.status === 101 || (headerValue(x.request_headers, 'upgrade') ?? '').toLowerCase() === 'websocket')
    return 'websocket';
  return 'http';
}

/** The list's filter: each field empty (or 'all') lets everything through. */
export interface ExchangeFilter {
  method: string;
  status: StatusClass | 'all';
  kind: ExchangeKind | 'all';
  /** Found, without letter case, in the path or in a header name or value of either side. */
  text: string;
}

export const NO_FILTER: ExchangeFilter = { method: 'all', status: 'all', kind: 'all', text: '' };

export function isFiltering(f: ExchangeFilter): boolean {
  return f.method !== 'all' || f.status !== 'all' || f.kind !== 'all' || f.text.trim() !== '';
}

export function matchesFilter(x: ExchangeSummary, f: ExchangeFilter): boolean {
  if (f.method !== 'all' && x.method !== f.method) return false;
  if (f.status !== 'all' && (x.method === 'TCP' || statusClass(x.status) !== f.status)) return false;
  if (f.kind !== 'all' && exchangeKind(x) !== f.kind) return false;
  const wanted = f.text.trim().toLowerCase();
  if (wanted === '') return true;
  if (x.path.toLowerCase().includes(wanted)) return true;
  const inHeaders = (headers: [string, string][]) =>
    headers.some(([n, v]) => n.toLowerCase().includes(wanted) || v.toLowerCase().includes(wanted));
  return inHeaders(x.request_headers) || inHeaders(x.response_headers);
}

/** Quotes a word for a POSIX shell: inside single quotes nothing is special but the quote itself. */
export function shellQuote(s: string): string {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

/** A printf(1) format that writes exactly `bytes`: every byte that is not plain printable ASCII as an
 * octal escape, so NUL bytes and invalid UTF-8 survive any shell and any terminal. */
function printfFormat(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) {
    if (b === 0x25) out += '%%';
    else if (b === 0x5c) out += '\\\\';
    else if (b >= 0x20 && b < 0x7f && b !== 0x27) out += String.fromCharCode(b);
    else out += `\\${b.toString(8).padStart(3, '0')}`;
  }
  return `'${out}'`;
}

/** Headers that curl writes itself from the URL and the body. */
const CURL_OWN = new Set(['host', 'content-length', 'transfer-encoding', 'connection']);

/** Text without control characters but TAB, CR and LF, when `bytes` is well-formed UTF-8. */
function plainText(bytes: Uint8Array): string | null {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    // eslint-disable-next-line no-control-regex
    return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text) ? null : text;
  } catch {
    return null;
  }
}

/**
 * A command for a POSIX shell that sends the captured request to `origin` (the tunnel's public address,
 * scheme and host) with its method, path, headers and body. A text body is given in single quotes; any
 * other body goes through printf, byte for byte. Only the captured bytes of a cut body can be sent.
 */
export function curlCommand(x: ExchangeSummary, body: Uint8Array, origin: string): string {
  const words = ['curl'];
  if (x.method === 'HEAD') words.push('--head');
  else if (!(x.method === 'GET' && body.length === 0) && !(x.method === 'POST' && body.length > 0))
    words.push('-X', shellQuote(x.method));
  if (/[[\]{}]/.test(x.path)) words.push('--globoff');
  if (/(^|\/)\.\.?(\/|$|\?)/.test(x.path)) words.push('--path-as-is');
  words.push(shellQuote(origin.replace(/\/+$/, '') + x.path));
  for (const [name, value] of x.request_headers) {
    if (CURL_OWN.has(name.toLowerCase())) continue;
    // curl drops a header given as "name:" with nothing after it; "name;" sends it empty.
    words.push('-H', shellQuote(value === '' ? `${name};` : `${name}: ${value}`));
  }
  if (body.length === 0) return words.join(' ');
  // curl would add a form content-type of its own to a body sent without one.
  if (headerValue(x.request_headers, 'content-type') === undefined) words.push('-H', 'Content-Type:');
  const text = plainText(body);
  // curl reads a file for a value that starts with @: such a body, like any binary one, comes on stdin.
  if (text !== null && !text.startsWith('@')) return [...words, '--data-binary', shellQuote(text)].join(' ');
  const printf = text !== null ? `printf '%s' ${shellQuote(text)}` : `printf ${printfFormat(body)}`;
  return `${printf} | ${[...words, '--data-binary', '@-'].join(' ')}`;
}

// HAR 1.2 (http://www.softwareishard.com/blog/har-12-spec/): the records this file writes.
interface HarNameValue {
  name: string;
  value: string;
}

function nameValues(headers: [string, string][]): HarNameValue[] {
  return headers.map(([name, value]) => ({ name, value }));
}

function queryOf(path: string): HarNameValue[] {
  const q = path.indexOf('?');
  if (q < 0) return [];
  const out: HarNameValue[] = [];
  for (const pair of path.slice(q + 1).split('#')[0].split('&')) {
    if (pair === '') continue;
    const eq = pair.indexOf('=');
    const decode = (s: string) => {
      try {
        return decodeURIComponent(s.replace(/\+/g, ' '));
      } catch {
        return s;
      }
    };
    out.push(eq < 0 ? { name: decode(pair), value: '' } : { name: decode(pair.slice(0, eq)), value: decode(pair.slice(eq + 1)) });
  }
  return out;
}

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** One exchange with its decoded body previews. */
export interface ExchangeWithBodies {
  exchange: ExchangeDetail;
  request: Uint8Array;
  response: Uint8Array;
}

function cutNote(kept: number, size: number): string | undefined {
  return kept < size ? `only the first ${kept} of ${size} bytes were captured` : undefined;
}

/**
 * A HAR 1.2 log of the given exchanges, oldest first, against `origin`. Bodies are as kept: text as
 * text, anything else in base64 (`encoding` in a response's content; `_encoding` in a request's
 * postData, which HAR gives no such field); a body kept only in part says so in its `comment`.
 */
export function harLog(list: ExchangeWithBodies[], origin: string, version: string): object {
  const base = origin.replace(/\/+$/, '');
  return {
    log: {
      version: '1.2',
      creator: { name: 'Tulvex', version },
      entries: list.map(({ exchange: x, request, response }) => {
        const requestText = plainText(request);
        const responseText = plainText(response);
        const timeMs = x.duration_us / 1000;
        const requestType = headerValue(x.request_headers, 'content-type') ?? '';
        const responseType = headerValue(x.response_headers, 'content-type') ?? '';
        const entry: Record<string, unknown> = {
          startedDateTime: new Date(x.started_at).toISOString(),
          time: timeMs,
          request: {
            method: x.method,
            url: base + x.path,
            httpVersion: 'HTTP/1.1',
            cookies: [],
            headers: nameValues(x.request_headers),
            queryString: queryOf(x.path),
            ...(x.request_body_size > 0 || request.length > 0
              ? {
                  postData: {
                    mimeType: requestType,
                    params: [],
                    text: requestText ?? base64Of(request),
                    ...(requestText === null ? { _encoding: 'base64' } : {}),
                    ...(cutNote(request.length, x.request_body_size) ? { comment: cutNote(request.length, x.request_body_size) } : {}),
                  },
                }
              : {}),
            headersSize: -1,
            bodySize: x.request_body_size,
          },
          response: {
            status: x.status,
            statusText: '',
            httpVersion: 'HTTP/1.1',
            cookies: [],
            headers: nameValues(x.response_headers),
            content: {
              size: x.response_body_size,
              mimeType: mediaType(responseType) === '' ? 'application/octet-stream' : responseType,
              ...(response.length > 0 ? { text: responseText ?? base64Of(response) } : {}),
              ...(response.length > 0 && responseText === null ? { encoding: 'base64' } : {}),
              ...(cutNote(response.length, x.response_body_size) ? { comment: cutNote(response.length, x.response_body_size) } : {}),
            },
            redirectURL: headerValue(x.response_headers, 'location') ?? '',
            headersSize: -1,
            bodySize: x.response_body_size,
          },
          cache: {},
          timings: { send: 0, wait: timeMs, receive: 0 },
        };
        const notes = [x.replay_of !== null ? `replay of #${x.replay_of}${x.edited ? ' (edited)' : ''}` : '', `#${x.seq}`]
          .filter((n) => n !== '')
          .join(', ');
        entry.comment = notes;
        return entry;
      }),
    },
  };
}
