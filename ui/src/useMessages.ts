// The messages and failures the page shows: the message row's error and success, and the failures shown
// where their action was (a tunnel's card, the create form, the settings form). Escape dismisses them all.
import { useEffect, useState } from 'preact/hooks';
import type { TunnelInfo } from './types';
import { TUNNEL_DOMAIN } from './config';
import type { CreateError } from './CreateView';

/** What a success message names: the address the server told, else "<subdomain>.<compiled domain>". */
export function announced(t: TunnelInfo): string {
  return t.public_url ? t.public_url : `${t.subdomain}.${TUNNEL_DOMAIN}`;
}

/** Where a create failure is shown: beside the field it is about, else beside the submit button. */
export function createErrorOf(text: string): CreateError {
  if (/subdomain/i.test(text)) return { field: 'subdomain', text };
  if (/^Failed to connect to server|invalid URL|unsupported URL/i.test(text)) return { field: 'server', text };
  return { field: 'form', text };
}

export function useMessages() {
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  // Failures shown where their action was: on a tunnel's card, beside a form's field or button.
  const [cardErrors, setCardErrors] = useState<Readonly<Record<string, string>>>({});
  const [createError, setCreateError] = useState<CreateError | null>(null);
  const [saveError, setSaveError] = useState('');

  const clearMessages = () => {
    setError('');
    setSuccess('');
    setCardErrors({});
    setCreateError(null);
    setSaveError('');
  };

  const setCardError = (id: string, text: string) => setCardErrors((m) => ({ ...m, [id]: text }));
  const clearCardError = (id: string) =>
    setCardErrors((m) => {
      if (!(id in m)) return m;
      const next = { ...m };
      delete next[id];
      return next;
    });

  // Escape dismisses every message and failure shown.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) clearMessages();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return {
    error,
    setError,
    success,
    setSuccess,
    cardErrors,
    setCardError,
    clearCardError,
    createError,
    setCreateError,
    saveError,
    setSaveError,
    clearMessages,
  };
}

export type PageMessages = ReturnType<typeof useMessages>;
