// Settings fixed when the UI is built.

/** Domain under which the tunnel server publishes tunnels: a tunnel's address is "<subdomain>.<domain>". */
export const TUNNEL_DOMAIN = 'tulvex.dev';

/**
 * Port of the tunnel server's public side, written into a tunnel's public URL; null when the server
 * publishes on the scheme's default port (80 for http, 443 for https).
 */
export const TUNNEL_PUBLIC_PORT: number | null = null;

/** The tunnel server's WebSocket URL used until the user enters or loads another one. */
export const DEFAULT_SERVER_URL = 'ws://tulvex.dev:8080';

/** Version shown in the About box. */
export const APP_VERSION = '0.1.0';
