// The inspector's list of captured exchanges, kept up to date: newer ones are asked for every second
// while the view is shown, open ones are read again until they end.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ExchangeDetail, ExchangeSummary } from './types';
import { rejectionText } from './format';

/** How often the list asks for newer exchanges while it is shown. */
export const POLL_MS = 1000;
/** The backend keeps 200 exchanges per tunnel; the list keeps as many. */
const KEPT = 200;

/** The list with `more` added or updated by their number, oldest first, at most KEPT of them. */
export function mergeExchanges(list: ExchangeSummary[], more: ExchangeSummary[]): ExchangeSummary[] {
  const bySeq = new Map(list.map((e) => [e.seq, e]));
  for (const e of more) bySeq.set(e.seq, e);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq).slice(-KEPT);
}

/** An exchange's detail as the list holds it: without its bodies. */
export function summaryOf(detail: ExchangeDetail): ExchangeSummary {
  const { request_body: _req, response_body: _res, ...summary } = detail;
  return summary;
}

/**
 * Polls for newer exchanges every second while the view is shown and the page visible; stops when
 * the tunnel is gone. Each poll is armed after the previous answer, so calls never pile up.
 */
export function useExchanges(tunnelId: string) {
  const [exchanges, setExchanges] = useState<ExchangeSummary[]>([]);
  const [gone, setGone] = useState(false);
  const [loadError, setLoadError] = useState('');

  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    let last: number | null = null;
    // The oldest exchange still open: the list is asked again from it, so open rows grow and end.
    let openFrom: number | null = null;
    const poll = async () => {
      if (stopped) return;
      if (document.visibilityState !== 'hidden') {
        try {
          const after = openFrom !== null ? openFrom - 1 : last;
          const more = await invoke<ExchangeSummary[]>('get_tunnel_requests', { tunnelId, after });
          if (stopped) return;
          setLoadError('');
          openFrom = more.find((x) => x.open)?.seq ?? null;
          if (more.length > 0) {
            last = Math.max(last ?? 0, more[more.length - 1].seq);
            setExchanges((list) => mergeExchanges(list, more));
          }
        } catch (e) {
          if (stopped) return;
          if (e === 'Tunnel not found') {
            setGone(true);
            return;
          }
          setLoadError(`Failed to load requests: ${rejectionText(e, 'no answer from the backend')}`);
        }
      }
      timer = window.setTimeout(poll, POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [tunnelId]);

  return { exchanges, setExchanges, gone, loadError };
}

/** The time now, counted each second while `ticking`: open exchanges show how long they have run so far. */
export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [ticking]);
  return now;
}
