// How the inspector shows a captured body: decoded from base64, then JSON pretty-printed, text as
// text, a few image types as images, and anything else as a hex preview. Nothing here produces HTML.

export type BodyPreview =
  | { kind: 'empty' }
  | { kind: 'json'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'image'; src: string }
  | { kind: 'hex'; text: string; shown: number };

/** Bytes of a hex preview at most (the captured preview itself can be 64 KiB). */
export const HEX_PREVIEW_BYTES = 2048;

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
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
  const shown = Math.min(bytes.length, HEX_PREVIEW_BYTES);
  const lines: string[] = [];
  for (let offset = 0; offset < shown; offset += 16) {
    const row = bytes.subarray(offset, Math.min(offset + 16, shown));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${offset.toString(16).padStart(8, '0')}  ${hex.padEnd(47, ' ')}  ${ascii}`);
  }
  return { kind: 'hex', text: lines.join('\n'), shown };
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
export function previewBody(bytes: Uint8Array, contentType: string | undefined, cut: boolean): BodyPreview {
  if (bytes.length === 0) return { kind: 'empty' };
  const type = mediaType(contentType);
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
  if (isTextType(type)) {
    return { kind: 'text', text: text ?? new TextDecoder('utf-8').decode(bytes, { stream: cut }) };
  }
  return text !== null && type === '' ? { kind: 'text', text } : hexPreview(bytes);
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
