// How the inspector shows a captured body: decoded from base64, then JSON pretty-printed, text as
// text, form fields as a table, multipart bodies as their parts, a few image types as images, and
// anything else as a hex dump. Nothing here produces HTML.

/** One part of a multipart body: its headers and its own body, previewed by its type. */
export interface BodyPartPreview {
  headers: [string, string][];
  size: number;
  /** The part's body ends where the capture ended, not at its boundary. */
  cut: boolean;
  preview: BodyPreview;
}

export type BodyPreview =
  | { kind: 'empty' }
  | { kind: 'json'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'form'; fields: [string, string][] }
  | { kind: 'multipart'; parts: BodyPartPreview[] }
  | { kind: 'image'; src: string }
  | { kind: 'hex'; bytes: Uint8Array };

/** Bytes a hex dump shows on one line. */
export const HEX_LINE_BYTES = 16;

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The number of bytes that base64 `text` holds, without decoding it. */
export function base64Size(text: string): number {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

/** The first value of header `name`, compared without letter case. */
export function headerValue(headers: [string, string][], name: string): string | undefined {
  const wanted = name.toLowerCase();
  return headers.find(([n]) => n.toLowerCase() === wanted)?.[1];
}

/** The media type of a content-type value, lower case, without parameters. */
export function mediaType(contentType: string | undefined): string {
  return (contentType ?? '').split(';')[0].trim().toLowerCase();
}

// Raster types the page shows as images, each with the bytes its files start with. SVG never: it is
// a document that can carry script and links, and these bytes come from anyone on the internet.
const IMAGE_SIGNATURES: Record<string, (b: Uint8Array) => boolean> = {
  'image/png': (b) => starts(b, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  'image/jpeg': (b) => starts(b, [0xff, 0xd8, 0xff]),
  'image/gif': (b) => starts(b, [0x47, 0x49, 0x46, 0x38]),
  'image/webp': (b) => starts(b, [0x52, 0x49, 0x46, 0x46]) && starts(b.subarray(8), [0x57, 0x45, 0x42, 0x50]),
};

function starts(bytes: Uint8Array, prefix: number[]): boolean {
  return bytes.length >= prefix.length && prefix.every((v, i) => bytes[i] === v);
}

function isJsonType(type: string): boolean {
  return type === 'application/json' || type.endsWith('+json') || type === 'text/json';
}

function isTextType(type: string): boolean {
  return (
    type.startsWith('text/') ||
    type.endsWith('+xml') ||
    ['application/xml', 'application/javascript', 'application/x-www-form-urlencoded', 'application/graphql'].includes(
      type,
    )
  );
}

/** UTF-8 text without control characters but TAB, CR and LF, or null. A cut body may end mid-character. */
function readableText(bytes: Uint8Array, cut: boolean): string | null {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: cut });
  } catch {
    return null;
  }
  // eslint-disable-next-line no-control-regex
  return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text) ? null : text;
}

function hexPreview(bytes: Uint8Array): BodyPreview {
  return { kind: 'hex', bytes };
}

/** Lines of the hex dump of `bytes`. */
export function hexLineCount(bytes: Uint8Array): number {
  return Math.ceil(bytes.length / HEX_LINE_BYTES);
}

/** Line `index` of the hex dump of `bytes`: offset, 16 bytes in hex, and those bytes as ASCII. Made on
 * demand, so a long dump costs only the lines on screen. */
export function hexLine(bytes: Uint8Array, index: number): string {
  const offset = index * HEX_LINE_BYTES;
  const row = bytes.subarray(offset, Math.min(offset + HEX_LINE_BYTES, bytes.length));
  let hex = '';
  let ascii = '';
  for (let i = 0; i < row.length; i++) {
    const b = row[i];
    hex += (i > 0 ? ' ' : '') + b.toString(16).padStart(2, '0');
    ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
  }
  return `${offset.toString(16).padStart(8, '0')}  ${hex.padEnd(47, ' ')}  ${ascii}`;
}

/**
 * Text cut into lines of at most `columns` characters (a line break starts a new line, a longer line
 * goes on in the next), so every line of a view has the same height and only the visible ones need
 * laying out. A character outside the Basic Multilingual Plane is never split.
 */
export function wrapLines(text: string, columns: number): string[] {
  const width = Math.max(8, Math.floor(columns));
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (line.length <= width) {
      out.push(line);
      continue;
    }
    for (let at = 0; at < line.length; ) {
      let end = Math.min(at + width, line.length);
      const code = line.charCodeAt(end - 1);
      if (end < line.length && code >= 0xd800 && code <= 0xdbff) end--; // keep a surrogate pair whole
      out.push(line.slice(at, end));
      at = end;
    }
  }
  return out;
}

/** Decodes one form field's name or value: `+` is a space, `%XX` a byte of UTF-8; ill-formed escapes stay
 * as they were sent. */
function formText(s: string): string {
  const spaced = s.replace(/\+/g, ' ');
  try {
    return decodeURIComponent(spaced);
  } catch {
    return spaced;
  }
}

/** The fields of an `application/x-www-form-urlencoded` body, in order, repeated names kept. */
export function formFields(text: string): [string, string][] {
  const fields: [string, string][] = [];
  for (const pair of text.split('&')) {
    if (pair === '') continue;
    const eq = pair.indexOf('=');
    fields.push(eq < 0 ? [formText(pair), ''] : [formText(pair.slice(0, eq)), formText(pair.slice(eq + 1))]);
  }
  return fields;
}

/** The value of parameter `name` in a header value such as a content-type, unquoted. */
export function headerParameter(value: string | undefined, name: string): string | undefined {
  if (!value) return undefined;
  const re = new RegExp(`;\\s*${name}\\s*=\\s*(?:"((?:[^"\\\\]|\\\\.)*)"|([^;\\s]*))`, 'i');
  const m = re.exec(value);
  if (!m) return undefined;
  return m[1] !== undefined ? m[1].replace(/\\(.)/g, '$1') : m[2];
}

/** Bytes as a string of code units 0-255, for searching bytes with string functions. */
function byteString(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return s;
}

/**
 * The parts of a multipart body (RFC 2046): each part's headers and its bytes. `cut` when the capture
 * ended before the closing boundary: the last part is then marked cut. Null when the body does not
 * start with the boundary.
 */
export function multipartParts(
  bytes: Uint8Array,
  boundary: string,
  cut: boolean,
): { headers: [string, string][]; body: Uint8Array; cut: boolean }[] | null {
  if (boundary === '' || boundary.length > 200) return null;
  const text = byteString(bytes);
  const delimiter = `--${boundary}`;
  let at = text.startsWith(delimiter) ? 0 : text.indexOf(`\r\n${delimiter}`);
  if (at < 0) return null;
  if (at > 0) at += 2; // a preamble before the first boundary is not a part
  const parts: { headers: [string, string][]; body: Uint8Array; cut: boolean }[] = [];
  for (;;) {
    let start = at + delimiter.length;
    if (text.startsWith('--', start)) break; // the closing boundary
    start = text.indexOf('\r\n', start);
    if (start < 0) break;
    start += 2;
    const next = text.indexOf(`\r\n${delimiter}`, start);
    const end = next < 0 ? text.length : next;
    const headEnd = text.indexOf('\r\n\r\n', start);
    const headers: [string, string][] = [];
    let bodyStart = start;
    if (text.startsWith('\r\n', start)) {
      bodyStart = start + 2; // a part without headers
    } else if (headEnd >= 0 && headEnd < end) {
      const head = new TextDecoder('utf-8').decode(bytes.subarray(start, headEnd));
      for (const line of head.split('\r\n')) {
        const colon = line.indexOf(':');
        if (colon > 0) headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
      }
      bodyStart = headEnd + 4;
    } else {
      bodyStart = end; // the capture ended inside the part's headers
    }
    parts.push({ headers, body: bytes.subarray(Math.min(bodyStart, end), end), cut: next < 0 && cut });
    if (next < 0) break;
    at = next + 2;
  }
  return parts;
}

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/**
 * Well-formed JSON text laid out with two-space indentation, its tokens kept exactly as sent: numbers
 * are not rounded, escapes not decoded, and a repeated key stays, as an inspector must show them.
 */
export function reindentJson(text: string): string {
  const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\r';
  let out = '';
  let depth = 0;
  const newline = () => '\n' + '  '.repeat(depth);
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (isSpace(c)) {
      i++;
    } else if (c === '{' || c === '[') {
      let j = i + 1;
      while (j < text.length && isSpace(text[j])) j++;
      const close = c === '{' ? '}' : ']';
      if (text[j] === close) {
        out += c + close;
        i = j + 1;
      } else {
        depth++;
        out += c + newline();
        i++;
      }
    } else if (c === '}' || c === ']') {
      depth--;
      out += newline() + c;
      i++;
    } else if (c === ',') {
      out += ',' + newline();
      i++;
    } else if (c === ':') {
      out += ': ';
      i++;
    } else {
      let j = i;
      while (j < text.length && !isSpace(text[j]) && !',:]}'.includes(text[j])) j++;
      out += text.slice(i, j);
      i = j;
    }
  }
  return out;
}

/** What to show for a body preview given its content type; `cut` when the preview is not the whole body. */
export function previewBody(bytes: Uint8Array, contentType: string | undefined, cut: boolean, depth = 0): BodyPreview {
  if (bytes.length === 0) return { kind: 'empty' };
  const type = mediaType(contentType);
  if (type.startsWith('multipart/') && depth < 4) {
    const parts = multipartParts(bytes, headerParameter(contentType, 'boundary') ?? '', cut);
    if (parts)
      return {
        kind: 'multipart',
        parts: parts.map((p) => ({
          headers: p.headers,
          size: p.body.length,
          cut: p.cut,
          preview: previewBody(p.body, headerValue(p.headers, 'content-type'), p.cut, depth + 1),
        })),
      };
  }
  const image = IMAGE_SIGNATURES[type];
  if (image) return !cut && image(bytes) ? { kind: 'image', src: `data:${type};base64,${base64Of(bytes)}` } : hexPreview(bytes);
  const text = readableText(bytes, cut);
  if (text !== null && (isJsonType(type) || (type === '' && /^\s*[[{]/.test(text)))) {
    try {
      JSON.parse(text);  // only well-formed JSON is re-indented
      return { kind: 'json', text: reindentJson(text) };
    } catch {
      return { kind: 'text', text };
    }
  }
  if (type === 'application/x-www-form-urlencoded' && text !== null && !/[\s]/.test(text.trimEnd()))
    return { kind: 'form', fields: formFields(text.trimEnd()) };
  if (isTextType(type)) {
    return { kind: 'text', text: text ?? new TextDecoder('utf-8').decode(bytes, { stream: cut }) };
  }
  return text !== null && (type === '' || type.startsWith('multipart/')) ? { kind: 'text', text } : hexPreview(bytes);
}

export type StatusClass = 'success' | 'redirect' | 'client' | 'server' | 'other';

/** The class of an HTTP status: 2xx success, 3xx redirect, 4xx client error, 5xx server error. */
export function statusClass(status: number): StatusClass {
  if (status >= 200 && status < 300) return 'success';
  if (status >= 300 && status < 400) return 'redirect';
  if (status >= 400 && status < 500) return 'client';
  if (status >= 500 && status < 600) return 'server';
  return 'other';
}

/** A duration in microseconds: "0.4 ms", "12 ms", "2.35 s". */
export function formatDuration(us: number): string {
  if (us < 10_000) return `${Number((us / 1000).toFixed(1))} ms`;
  if (us < 999_500) return `${Math.round(us / 1000)} ms`;
  return `${Number((us / 1_000_000).toFixed(2))} s`;
}
