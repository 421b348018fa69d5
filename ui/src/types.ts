// Records received from the backend, in their JSON form.

/** One tunnel of the registry. */
export interface TunnelInfo {
  id: string;
  protocol: string;
  local_port: number;
  subdomain: string;
  server_url: string;
  status: string;
  created_at: string;
  bytes_in: number;
  bytes_out: number;
  connections: number;
  /** The tunnel's public address as its server told it; null (or absent) when the server told none. */
  public_url?: string | null;
  /** Why the tunnel ended, in words; null (or absent) while it runs. */
  status_reason?: string | null;
  /** While it reconnects by itself ("connecting"): the attempt, and the wait before the next one (null
   * while an attempt is under way). */
  reconnect?: { attempt: number; retry_in_ms: number | null } | null;
  /** While active: whether something accepts connections on the local port; null until checked. */
  local_listening?: boolean | null;
  /** The 502 answers that visitors got. */
  bad_gateway?: number;
  /** "public" when the local service is sent the public name as Host; absent for the default. */
  host_header?: 'public';
  /** true when redirects to the local address are rewritten to the public one; absent for the default. */
  rewrite_location?: boolean;
}

/** The Host the local service is sent: its own address (the default), or the tunnel's public name. */
export type HostChoice = 'localhost' | 'public';

/** The saved tunnel server settings. */
export interface ServerConfig {
  url: string;
  auth_token: string;
}

export type View = 'tunnels' | 'create' | 'settings' | 'inspector';

export type Protocol = 'http' | 'https' | 'tcp';

/** One captured exchange as `get_tunnel_requests` lists it (no bodies). */
export interface ExchangeSummary {
  seq: number;
  replay_of: number | null;
  started_at: string;
  duration_us: number;
  method: string;
  path: string;
  status: number;
  request_headers: [string, string][];
  response_headers: [string, string][];
  request_body_size: number;
  response_body_size: number;
  request_body_cut: boolean;
  response_body_cut: boolean;
  request_head_cut: boolean;
  response_head_cut: boolean;
  /** A replay whose request was changed before it was sent. */
  edited?: boolean;
  /** What the exchange carries. */
  kind?: 'http' | 'websocket' | 'tcp';
  /** A stream still under way: its status is 0 until the answer's head, its sizes grow. */
  open?: boolean;
  /** How a stream ended ("completed", "reset by the public client", …). */
  end?: string;
}

/** One WebSocket message or Server-Sent Event of a stream (`get_tunnel_messages`). */
export interface StreamItem {
  index: number;
  at: string;
  from: 'visitor' | 'service';
  /** A message's opcode, or "event" for a Server-Sent Event. */
  type: 'text' | 'binary' | 'close' | 'ping' | 'pong' | 'continuation' | 'event' | '';
  size: number;
  cut: boolean;
  compressed: boolean;
  undecoded: boolean;
  close_code: number | null;
  close_reason: string;
  /** An event's id and type. */
  id: string;
  event: string;
  /** The payload's first bytes, or the event's data, base64. */
  data: string;
}

/** One exchange with its body previews, base64 (`get_tunnel_request`, `replay_request`). */
export interface ExchangeDetail extends ExchangeSummary {
  request_body: string;
  response_body: string;
}

/** The kept settings (`get_settings`, `save_settings`). */
export interface Settings {
  auto_reconnect: boolean;
  remember: boolean;
  /** Whether the desktop's secret store answered, so a remembered token can be kept. */
  token_storage: boolean;
  /** A settings file that could not be read, reported once; null otherwise. */
  problem: string | null;
}
