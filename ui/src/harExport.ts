// Export HAR: the kept exchanges with their bodies, oldest first, as one HAR file saved through the
// desktop's own dialog (or the page's download, in a browser).
import { invoke } from './bridge';
import type { ExchangeDetail, ExchangeSummary } from './types';
import { APP_VERSION } from './config';
import { decodeBase64 } from './body';
import { harLog, type ExchangeWithBodies } from './exchange';

/** Saves `text` as a file named `name` through the page's own download. */
function download(name: string, type: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/**
 * Reads each of `exchanges` with its bodies (tcp connections have none; one that is evicted meanwhile
 * is left out) and saves them as "<subdomain>-<time>.har". Rejects as the first failing call does.
 */
export async function exportHar(tunnelId: string, exchanges: ExchangeSummary[], subdomain: string | undefined, origin: string) {
  const list: ExchangeWithBodies[] = [];
  for (const x of exchanges) {
    if (x.method === 'TCP') continue;
    try {
      const d = await invoke<ExchangeDetail>('get_tunnel_request', { tunnelId, seq: x.seq });
      list.push({ exchange: d, request: decodeBase64(d.request_body), response: decodeBase64(d.response_body) });
    } catch (e) {
      if (e !== 'Request not found') throw e;
    }
  }
  const name = `${subdomain ?? 'tunnel'}-${new Date().toISOString().replace(/[:.]/g, '-')}.har`;
  const text = JSON.stringify(harLog(list, origin, APP_VERSION), null, 2);
  // The window asks where to save through the desktop's own dialog; a shell without that command (a
  // browser, in development) gets a download.
  try {
    await invoke('save_file', { name, text });
  } catch (e) {
    if (e !== 'Command save_file not found') throw e;
    download(name, 'application/json', text);
  }
}
