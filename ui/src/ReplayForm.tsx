// Edit and replay: a captured request in a form (method, path, headers, body as text or a file),
// pre-filled; what is sent is the request as edited, listed as "replay of #n (edited)".
import { useState } from 'preact/hooks';
import type { ExchangeSummary } from './types';
import { formatBytes } from './format';

/** The request as edited, as `replay_request` takes it in `edited`. */
export interface EditedRequest {
  method: string;
  path: string;
  headers: [string, string][];
  /** base64 */
  body: string;
}

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** Header lines "Name: value", one a line, as pairs; a line without a colon is refused with its number. */
export function parseHeaderLines(text: string): [string, string][] | string {
  const out: [string, string][] = [];
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === '') continue;
    const colon = line.indexOf(':');
    if (colon <= 0) return `Line ${i + 1} of the headers is not "Name: value".`;
    out.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  return out;
}

/** A body that is well-formed UTF-8, as text; else null. */
function asText(bytes: Uint8Array): string | null {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

interface Props {
  exchange: ExchangeSummary;
  /** The captured request body (maybe only its first part). */
  body: Uint8Array;
  busy: boolean;
  onCancel: () => void;
  onSend: (edited: EditedRequest) => void;
}

type BodySource = 'text' | 'captured' | 'file';

export function ReplayForm({ exchange, body, busy, onCancel, onSend }: Props) {
  const capturedText = asText(body);
  const [method, setMethod] = useState(exchange.method);
  const [path, setPath] = useState(exchange.path);
  const [headers, setHeaders] = useState(exchange.request_headers.map(([n, v]) => `${n}: ${v}`).join('\n'));
  const [source, setSource] = useState<BodySource>(capturedText !== null ? 'text' : 'captured');
  const [text, setText] = useState(capturedText ?? '');
  const [file, setFile] = useState<{ name: string; bytes: Uint8Array } | null>(null);
  const [problem, setProblem] = useState('');

  const submit = (e: Event) => {
    e.preventDefault();
    const pairs = parseHeaderLines(headers);
    if (typeof pairs === 'string') return setProblem(pairs);
    if (method.trim() === '') return setProblem('The method is empty.');
    let bytes: Uint8Array;
    if (source === 'text') bytes = new TextEncoder().encode(text);
    else if (source === 'file') {
      if (!file) return setProblem('Choose a file for the body.');
      bytes = file.bytes;
    } else bytes = body;
    // The length is the body's as sent: a stale one from the capture would not match an edited body.
    const kept = pairs.filter(([n]) => !['content-length', 'transfer-encoding'].includes(n.toLowerCase()));
    if (bytes.length > 0 || !['GET', 'HEAD'].includes(method.trim().toUpperCase()))
      kept.push(['Content-Length', String(bytes.length)]);
    setProblem('');
    onSend({ method: method.trim(), path, headers: kept, body: base64Of(bytes) });
  };

  const onFile = async (e: Event) => {
    const chosen = (e.currentTarget as HTMLInputElement).files?.[0];
    if (!chosen) return setFile(null);
    setFile({ name: chosen.name, bytes: new Uint8Array(await chosen.arrayBuffer()) });
  };

  const field = 'w-full rounded-lg border border-gray-800 bg-gray-950 px-2 py-1 font-mono text-xs text-gray-100 focus:border-emerald-500 focus:outline-none';
  const label = 'mb-1 block text-xs font-medium text-gray-500 uppercase';
  return (
    <form class="mb-4 rounded-lg border border-gray-800 bg-gray-950/50 p-3" data-testid="replay-form" aria-label={`Edit request ${exchange.seq} before replaying it`} onSubmit={submit}>
      <div class="mb-2 grid grid-cols-[8rem_minmax(0,1fr)] gap-2">
        <div>
          <label class={label} for="replay-method">
            Method
          </label>
          <input id="replay-method" class={field} value={method} onInput={(e) => setMethod((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div>
          <label class={label} for="replay-path">
            Path
          </label>
          <input id="replay-path" class={field} value={path} onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)} />
        </div>
      </div>
      <label class={label} for="replay-headers">
        Headers <span class="normal-case">(Name: value, one a line)</span>
      </label>
      <textarea id="replay-headers" class={`${field} mb-2 h-24`} value={headers} onInput={(e) => setHeaders((e.currentTarget as HTMLTextAreaElement).value)} />
      <fieldset class="mb-2">
        <legend class={label}>Body</legend>
        <div class="mb-1 flex gap-3 text-xs text-gray-300">
          <label>
            <input type="radio" name="replay-body" value="text" checked={source === 'text'} onChange={() => setSource('text')} /> Text
          </label>
          {capturedText === null && (
            <label>
              <input type="radio" name="replay-body" value="captured" checked={source === 'captured'} onChange={() => setSource('captured')} /> As
              captured ({formatBytes(body.length)})
            </label>
          )}
          <label>
            <input type="radio" name="replay-body" value="file" checked={source === 'file'} onChange={() => setSource('file')} /> File
          </label>
        </div>
        {source === 'text' && (
          <textarea id="replay-body" aria-label="Body text" class={`${field} h-32`} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
        )}
        {source === 'file' && <input id="replay-file" type="file" aria-label="Body file" class="text-xs text-gray-300" onChange={onFile} />}
      </fieldset>
      {exchange.request_body_cut && (
        <p class="mb-2 text-xs text-yellow-400">Only the first {formatBytes(body.length)} of the body were captured; what the form holds is sent.</p>
      )}
      {problem !== '' && (
        <p role="alert" class="mb-2 text-xs text-red-400" data-testid="replay-form-error">
          {problem}
        </p>
      )}
      <div class="flex justify-end gap-2">
        <button type="button" class="rounded-lg border border-gray-800 px-3 py-1 text-xs text-gray-400 hover:text-gray-100" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" class="btn-primary px-3 py-1 text-xs" data-testid="replay-send" disabled={busy} aria-busy={busy}>
          {busy ? 'Replaying…' : 'Send edited'}
        </button>
      </div>
    </form>
  );
}
