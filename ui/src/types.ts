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
}

/** The saved tunnel server settings. */
export interface ServerConfig {
  url: string;
  auth_token: string;
}

export type View = 'tunnels' | 'create' | 'settings';

export type Protocol = 'http' | 'https' | 'tcp';
