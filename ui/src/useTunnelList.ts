// The tunnel list as the backend reports it: loaded on demand and reloaded while the tunnels view is
// shown, in creation order, with the server URLs whose last attempt failed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { TunnelInfo, View } from './types';
import { canonicalJson, inCreationOrder, rejectionText, statusTone } from './format';

/** How often the tunnels view reloads the list while it is shown and the list changes. */
const LIVE_RELOAD_MS = 1000;
/** The longest wait between reloads while nothing changes. */
const LIVE_RELOAD_MAX_MS = 8000;

interface Loader {
  /** One get_tunnels; null when a later call was answered first. */
  fetchTunnels: () => Promise<TunnelInfo[] | null>;
  /** Shows a list; returns whether it differed from the one shown. */
  applyList: (list: TunnelInfo[]) => boolean;
  /** Whether a get_tunnels is under way. */
  loading: () => boolean;
  onError: (text: string) => void;
}

/**
 * Reloads the list, one load at a time: every second after a change, then less and less often while
 * nothing changes (up to every LIVE_RELOAD_MAX_MS), and every second again while a tunnel reconnects by
 * itself (its countdown). A hidden window sets no timer at all; it reloads as soon as it is shown again.
 * A reload due while any load is under way waits for it, whose answer is as fresh. A failing reload is
 * shown once, when it starts failing. Returns what stops it.
 */
function startLiveReload({ fetchTunnels, applyList, loading, onError }: Loader): () => void {
  let timer: number | undefined;
  let stopped = false;
  let failing = false;
  let delay = LIVE_RELOAD_MS;
  const schedule = () => {
    window.clearTimeout(timer);
    timer = undefined;
    if (!stopped && document.visibilityState !== 'hidden') timer = window.setTimeout(reload, delay);
  };
  const reload = () => {
    timer = undefined;
    if (loading()) return schedule();
    fetchTunnels()
      .then(
        (list) => {
          failing = false;
          if (!list) return;
          const changed = applyList(list);
          const counting = list.some((t) => t.status === 'connecting');
          delay = changed || counting ? LIVE_RELOAD_MS : Math.min(delay * 2, LIVE_RELOAD_MAX_MS);
        },
        (e: unknown) => {
          console.error('Failed to load tunnels:', e);
          if (!failing) onError(`Failed to load tunnels: ${rejectionText(e, 'no answer from the backend')}`);
          failing = true;
          delay = Math.min(delay * 2, LIVE_RELOAD_MAX_MS);
        },
      )
      .finally(schedule);
  };
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') {
      window.clearTimeout(timer);
      timer = undefined;
    } else if (timer === undefined) {
      delay = LIVE_RELOAD_MS;
      reload();
    }
  };
  // Anything the user does on the page may change a tunnel: the next reloads come quickly again.
  const onActivity = () => {
    if (delay === LIVE_RELOAD_MS || timer === undefined) return;
    delay = LIVE_RELOAD_MS;
    schedule();
  };
  document.addEventListener('visibilitychange', onVisibility);
  document.addEventListener('click', onActivity, true);
  document.addEventListener('keydown', onActivity, true);
  schedule();
  return () => {
    stopped = true;
    window.clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
    document.removeEventListener('click', onActivity, true);
    document.removeEventListener('keydown', onActivity, true);
  };
}

/** The tunnel list, reloaded while `view` is the tunnels view; a failing load is told to `onError`. */
export function useTunnelList(view: View, onError: (text: string) => void) {
  const [tunnels, setTunnels] = useState<TunnelInfo[]>([]);
  // Server URLs whose last attempt failed: a create or reconnect refused on connecting, or a tunnel that ended.
  const [failedUrls, setFailedUrls] = useState<ReadonlySet<string>>(new Set());
  // Reload bookkeeping: the last list applied (as JSON), the order in which ids were first seen, each
  // tunnel's last status, and the number of the newest load applied (older answers are dropped).
  const lastList = useRef('');
  const seenOrder = useRef(new Map<string, number>());
  const lastStatus = useRef(new Map<string, string>());
  const loads = useRef({ started: 0, applied: 0, inFlight: 0 });

  const markUrl = (url: string, failed: boolean) =>
    setFailedUrls((s) => {
      if (s.has(url) === failed) return s;
      const next = new Set(s);
      if (failed) next.add(url);
      else next.delete(url);
      return next;
    });

  /**
   * Takes a list from the backend; an answer identical to the one shown changes nothing on screen.
   * Returns whether it differed.
   */
  const applyList = (list: TunnelInfo[]): boolean => {
    // Compared with its keys in order: the window's bridge hands over each record's keys in an order of
    // its own, different from one answer to the next, so the same list never read as unchanged there.
    const json = canonicalJson(list);
    if (json === lastList.current) return false;
    lastList.current = json;
    // A tunnel seen ending marks its server as failed; a tunnel seen active clears it.
    const statuses = new Map<string, string>();
    for (const t of list) {
      statuses.set(t.id, t.status);
      if (t.status === 'active') markUrl(t.server_url, false);
      else if (statusTone(t.status) === 'error' && lastStatus.current.get(t.id) !== t.status) markUrl(t.server_url, true);
    }
    lastStatus.current = statuses;
    setTunnels(inCreationOrder(list, seenOrder.current));
    return true;
  };

  /**
   * One get_tunnels, counted while it is under way. Resolves to its list, or to null when the answer to
   * a later call came first (that answer is the fresher); rejects as the call does.
   */
  const fetchTunnels = (): Promise<TunnelInfo[] | null> => {
    const n = ++loads.current.started;
    loads.current.inFlight++;
    return invoke<TunnelInfo[]>('get_tunnels')
      .finally(() => loads.current.inFlight--)
      .then((list) => {
        if (n < loads.current.applied) return null;
        loads.current.applied = n;
        return list;
      });
  };

  /** Fetches the tunnel list and shows it. A failure is logged, and shown unless `quiet`. Never rejects. */
  const loadTunnels = (quiet = false) =>
    fetchTunnels().then(
      (list) => {
        if (list) applyList(list);
      },
      (e: unknown) => {
        console.error('Failed to load tunnels:', e);
        if (!quiet) onError(`Failed to load tunnels: ${rejectionText(e, 'no answer from the backend')}`);
      },
    );

  useEffect(() => {
    if (view !== 'tunnels') return;
    return startLiveReload({ fetchTunnels, applyList, loading: () => loads.current.inFlight > 0, onError });
  }, [view]);

  return { tunnels, failedUrls, markUrl, loadTunnels };
}

export type TunnelList = ReturnType<typeof useTunnelList>;
