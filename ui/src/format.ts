// Pure helpers for what the page displays and sends.

// Units of byte counts, powers of 1024. "TB" goes beyond the usual "GB" so that counts of 1024 GB
// and more stay readable; larger counts are still shown in TB.
const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** Formats a byte count: "0 B", "500 B", "1.5 KB", "1024 KB", "5 GB", "1 TB". */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  // The unit is chosen before rounding: 1048575 stays in KB and reads "1024 KB".
  // Integer comparison rather than log() so exact powers of 1024 never fall one unit short.
  let index = 0;
  while (index < BYTE_UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index++;
  const value = Number((bytes / 1024 ** index).toFixed(1));
  return `${value} ${BYTE_UNITS[index]}`;
}

/**
 * Reads the Local Port input's text as a port: only whole decimal numbers from 1 to 65535, digits and
 * nothing else ("12.7", "1e3", "0x10", "+80", " 80" and "" are refused). Gives null when refused.
 */
export function parsePort(text: string): number | null {
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

/**
 * Whether a server URL can be dialled: a ws:// or wss:// URL (scheme in any case) with a host, a port
 * if any from 0 to 65535, and no white space or backslash anywhere, a trailing space included. The
 * host comes right after "//": browsers would read "ws:///path" as the host "path", the backend would not.
 */
export function isServerUrl(text: string): boolean {
  if (!/^wss?:\/\/[^\s/\\?#@][^\s\\]*$/i.test(text)) return false;
  try {
    const url = new URL(text);
    return (url.protocol === 'ws:' || url.protocol === 'wss:') && url.hostname !== '';
  } catch {
    return false;
  }
}

/**
 * The tunnel list in creation order, oldest first. Tunnels created within the same instant keep the
 * order in which the page first saw them (`seen`, filled here as new ids arrive), so a card never
 * jumps between reloads.
 */
export function inCreationOrder<T extends TunnelLike>(list: readonly T[], seen: Map<string, number>): T[] {
  for (const t of list) if (!seen.has(t.id)) seen.set(t.id, seen.size);
  const time = (t: T) => {
    const ms = Date.parse(t.created_at);
    return Number.isNaN(ms) ? Number.POSITIVE_INFINITY : ms;
  };
  return [...list].sort((a, b) => time(a) - time(b) || seen.get(a.id)! - seen.get(b.id)!);
}

/** What ordering needs of a tunnel. */
export interface TunnelLike {
  id: string;
  created_at: string;
}

/**
 * A random subdomain: "tunnel-" and the first six base-36 digits after the point of a random
 * fraction (fewer when its expansion is shorter, e.g. 0.5 gives "tunnel-i").
 */
export function randomSubdomain(random: () => number = Math.random): string {
  return `tunnel-${random().toString(36).substring(2, 8)}`;
}

/** Shows an RFC 3339 creation time as the local time of day; an unreadable text is shown as is. */
export function formatStartTime(createdAt: string): string {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? createdAt : date.toLocaleTimeString();
}

export type StatusTone = 'accent' | 'warning' | 'error';

/** Colour family of a tunnel status: "active" accent, "connecting" warning, anything else error. */
export function statusTone(status: string): StatusTone {
  if (status === 'active') return 'accent';
  if (status === 'connecting') return 'warning';
  return 'error';
}

/** A tunnel's public address as a URL, and whether the desktop can open it in a browser. */
export interface PublicAddress {
  url: string;
  openable: boolean;
}

/**
 * The public URL of a tunnel: the scheme follows the protocol, in any case ("https" gives https,
 * "tcp" gives tcp, anything else http), the host is "<subdomain>.<domain>" in lower case (host names
 * ignore case), and the public port is written when there is one. Only http and https addresses whose
 * host is a plain DNS name (letters, digits, hyphens, dots) can be opened in a browser.
 */
export function publicAddress(protocol: string, subdomain: string, domain: string, port: number | null): PublicAddress {
  const p = protocol.toLowerCase();
  const scheme = p === 'https' ? 'https' : p === 'tcp' ? 'tcp' : 'http';
  const host = `${subdomain}.${domain}`.toLowerCase();
  const plainHost = /^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(host);
  return { url: `${scheme}://${host}${port === null ? '' : `:${port}`}`, openable: scheme !== 'tcp' && plainHost };
}

/** A tunnel's public address, with the host (and port) it names for display. */
export interface TunnelAddress extends PublicAddress {
  host: string;
}

/**
 * The public address of a tunnel: the one its server told (`public_url`), else the one built from the
 * compiled domain and port (`publicAddress`). A told address is shown and copied as it is; it can be opened
 * only when it is http or https with a plain DNS host.
 */
export function tunnelAddress(
  tunnel: { protocol: string; subdomain: string; public_url?: string | null },
  domain: string,
  port: number | null,
): TunnelAddress {
  const told = tunnel.public_url;
  if (typeof told === 'string' && told !== '') {
    const match = /^([a-z]+):\/\/([^/?#]*)/.exec(told);
    const scheme = match ? match[1] : '';
    const host = match ? match[2] : told;
    const plainHost = /^[a-z0-9-]+(\.[a-z0-9-]+)+(:\d{1,5})?$/.test(host);
    return { url: told, host, openable: (scheme === 'http' || scheme === 'https') && plainHost };
  }
  const built = publicAddress(tunnel.protocol, tunnel.subdomain, domain, port);
  return { ...built, host: `${tunnel.subdomain}.${domain}` };
}

/** The text of a rejection: a text as it is, anything else the fallback. */
export function rejectionText(e: unknown, fallback: string): string {
  return typeof e === 'string' ? e : fallback;
}

/** How the tunnels fare, for the sidebar: the counts by status, their text and the colour of the worst. */
export interface Health {
  active: number;
  connecting: number;
  disconnected: number;
  /** "3 active tunnels" while all are active, else "1 active, 1 connecting, 1 disconnected". */
  text: string;
  /** The tone of the worst status; null with no tunnel at all. */
  tone: StatusTone | null;
}

/** Counts tunnels by the colour of their status: "connecting", "active", and anything else as ended. */
export function healthOf(tunnels: readonly { status: string }[]): Health {
  let active = 0;
  let connecting = 0;
  let disconnected = 0;
  for (const t of tunnels) {
    const tone = statusTone(t.status);
    if (tone === 'accent') active++;
    else if (tone === 'warning') connecting++;
    else disconnected++;
  }
  const text =
    connecting === 0 && disconnected === 0
      ? `${active} active tunnel${active === 1 ? '' : 's'}`
      : [`${active} active`, connecting ? `${connecting} connecting` : '', disconnected ? `${disconnected} disconnected` : '']
          .filter(Boolean)
          .join(', ');
  const tone = disconnected ? 'error' : connecting ? 'warning' : active ? 'accent' : null;
  return { active, connecting, disconnected, text, tone };
}

/**
 * A URL cut in two for display, so that a narrow window shortens the host and never hides the port:
 * "http://a.example.com:8081/x" gives ["http://a.example.com", ":8081/x"]; a URL without a port gives
 * the whole URL and "".
 */
export function splitAtPort(url: string): [string, string] {
  const m = /^([a-z][a-z0-9+.-]*:\/\/[^/?#:]*)(:\d+.*)$/i.exec(url);
  return m ? [m[1], m[2]] : [url, ''];
}

/** JSON text with every object's keys sorted: the same for two values that differ only in key order. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) =>
    v !== null && typeof v === 'object' && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : v,
  );
}
