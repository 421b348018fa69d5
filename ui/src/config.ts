// Settings fixed when the UI is built. The product's values are the defaults; a build configured with
// TULVEX_LOCAL_SERVER=ON (the one `tools/run.sh` makes) points them at the local tulvex-server instead,
// through the VITE_TULVEX_* values that CMake passes to the UI build.
const env = import.meta.env;

/** Domain under which the tunnel server publishes tunnels: a tunnel's address is "<subdomain>.<domain>". */
export const TUNNEL_DOMAIN: string = env.VITE_TULVEX_TUNNEL_DOMAIN || 'tulvex.dev';

/**
 * Port of the tunnel server's public side, written into a tunnel's public URL; null when the server
 * publishes on the scheme's default port (80 for http, 443 for https).
 */
export const TUNNEL_PUBLIC_PORT: number | null = env.VITE_TULVEX_TUNNEL_PUBLIC_PORT
  ? Number(env.VITE_TULVEX_TUNNEL_PUBLIC_PORT)
  : null;

/** The tunnel server's WebSocket URL used until the user enters or loads another one. */
export const DEFAULT_SERVER_URL: string = env.VITE_TULVEX_DEFAULT_SERVER_URL || 'ws://tulvex.dev:8080';

/** Version shown in the About box. */
export const APP_VERSION = '0.1.0';
