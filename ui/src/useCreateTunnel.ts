// The create form's fields and the create itself: one create at a time, cancellable while the backend
// connects, its failure shown beside the field it is about.
import { useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { HostChoice, Protocol, TunnelInfo } from './types';
import { parsePort, randomSubdomain, rejectionText } from './format';
import { announced, createErrorOf, type PageMessages } from './useMessages';
import type { TunnelList } from './useTunnelList';

interface Needs {
  messages: PageMessages;
  list: TunnelList;
  serverUrl: string;
  authToken: string;
  /** Shows the tunnels view once a tunnel is made. */
  onCreated: () => void;
  highlightCard: (id: string) => void;
}

/** The fields as typed; an edit of the port, or of the subdomain a failure was about, clears the failure. */
function useCreateFields({ createError, setCreateError }: PageMessages) {
  const [protocol, setProtocol] = useState<Protocol>('http');
  // The Local Port field's text as typed; a create reads it with parsePort.
  const [portText, setPortText] = useState('3000');
  const [subdomain, setSubdomain] = useState('');
  const [hostChoice, setHostChoice] = useState<HostChoice>('localhost');
  const [rewriteLocation, setRewriteLocation] = useState(false);

  const editPort = (text: string) => {
    setPortText(text);
    setCreateError(null);
  };
  const editSubdomain = (text: string) => {
    setSubdomain(text);
    if (createError?.field === 'subdomain') setCreateError(null);
  };

  return { protocol, setProtocol, portText, editPort, subdomain, setSubdomain, editSubdomain, hostChoice, setHostChoice, rewriteLocation, setRewriteLocation };
}

export function useCreateTunnel({ messages, list, serverUrl, authToken, onCreated, highlightCard }: Needs) {
  const { markUrl, loadTunnels } = list;
  const { setCreateError, setSuccess, clearMessages } = messages;
  const fields = useCreateFields(messages);
  const { protocol, portText, subdomain, hostChoice, rewriteLocation } = fields;
  const [creating, setCreating] = useState(false);
  // Guards against a second submission before the busy state has rendered (a double click, Enter twice).
  const busy = useRef(false);
  // The create under way, by the name it was given for cancel_create; null when none.
  const pendingCreate = useRef<string | null>(null);
  const createCount = useRef(0);

  const createTunnel = async () => {
    if (busy.current) return;
    const localPort = parsePort(portText);
    if (localPort === null) return;
    busy.current = true;
    setCreating(true);
    clearMessages();
    const url = serverUrl;
    const createId = `create-${Date.now()}-${++createCount.current}`;
    pendingCreate.current = createId;
    // A create that was cancelled meanwhile says nothing more: its answer is only a late "Cancelled".
    const cancelled = () => pendingCreate.current !== createId;
    try {
      const created = await invoke<TunnelInfo>('create_tunnel', {
        protocol,
        localPort,
        subdomain: subdomain === '' ? randomSubdomain() : subdomain,
        serverUrl: url,
        authToken,
        createId,
        // Only what differs from the defaults is sent; a tcp tunnel has no Host nor redirects.
        ...(protocol !== 'tcp' && hostChoice === 'public' ? { hostHeader: 'public' } : {}),
        ...(protocol !== 'tcp' && rewriteLocation ? { rewriteLocation: true } : {}),
      });
      if (cancelled()) {
        // The cancel came too late to stop it: the tunnel stands, and shows in the list.
        void loadTunnels();
        return;
      }
      markUrl(url, false);
      onCreated();
      setSuccess(`Tunnel created! ${announced(created)}`);
      fields.setSubdomain('');
      highlightCard(created.id);
      await loadTunnels();
    } catch (e) {
      if (cancelled()) return;
      const failure = createErrorOf(rejectionText(e, 'Failed to create tunnel'));
      if (failure.field === 'server') markUrl(url, true);
      setCreateError(failure);
    } finally {
      if (!cancelled()) {
        pendingCreate.current = null;
        busy.current = false;
        setCreating(false);
      }
    }
  };

  /** Cancel of the create under way: the form is free at once, and the backend drops the registration. */
  const cancelCreate = () => {
    const createId = pendingCreate.current;
    if (createId === null) return;
    pendingCreate.current = null;
    busy.current = false;
    setCreating(false);
    setCreateError({ field: 'form', text: 'Create cancelled: no tunnel was made.' });
    invoke('cancel_create', { createId }).catch((e: unknown) => console.error('Failed to cancel the create:', e));
  };

  return { ...fields, creating, createTunnel, cancelCreate };
}
