// A card's Close: it asks first, in place. The cross turns into "Close tunnel? Yes / No"; Escape or
// No puts the cross back.
import type { Ref } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CloseIcon } from './icons';

interface Props {
  subdomain: string;
  /** Resolves once the close has been answered, either way. */
  onClose: () => Promise<unknown>;
}

export function CloseTunnelControl({ subdomain, onClose }: Props) {
  const [confirming, setConfirming] = useState(false);
  const [closing, setClosing] = useState(false);
  const noButton = useRef<HTMLButtonElement>(null);
  const crossButton = useRef<HTMLButtonElement>(null);
  // Focus follows the question: to No while it is asked, back to the cross when it is answered No. It
  // moves in the same task as the render, before the next key is handled: with a later effect a quick
  // second Enter or an Escape found focus on the page's body (the cross or the question already gone)
  // and did nothing.
  const refocusCross = useRef(false);
  useLayoutEffect(() => {
    if (confirming) noButton.current?.focus();
    else if (refocusCross.current) crossButton.current?.focus();
    refocusCross.current = false;
  }, [confirming]);
  const cancelClose = () => {
    refocusCross.current = true;
    setConfirming(false);
  };
  const confirmClose = async () => {
    setClosing(true);
    try {
      await onClose();
    } finally {
      setClosing(false);
      setConfirming(false);
    }
  };

  if (!confirming)
    return (
      <button
        ref={crossButton}
        type="button"
        class="rounded-lg p-2 text-gray-500 transition-colors duration-150 hover:bg-red-500/10 hover:text-red-400"
        aria-label={`Close tunnel ${subdomain}`}
        title="Close tunnel"
        data-testid="close-tunnel"
        onClick={(e) => {
          if (e.detail > 1) return;
          setConfirming(true);
        }}
      >
        <CloseIcon class="h-4 w-4" />
      </button>
    );
  return <CloseQuestion subdomain={subdomain} closing={closing} noButton={noButton} onYes={confirmClose} onNo={cancelClose} />;
}

interface QuestionProps {
  subdomain: string;
  closing: boolean;
  /** Takes focus while the question is asked. */
  noButton: Ref<HTMLButtonElement>;
  onYes: () => Promise<void>;
  onNo: () => void;
}

/**
 * "Close tunnel? Yes / No". The second click of a double click never counts here: it lands where the
 * cross was, or on a card that slid up after a close, and must not close anything.
 */
function CloseQuestion({ subdomain, closing, noButton, onYes, onNo }: QuestionProps) {
  return (
    <div
      class="flex items-center gap-1 text-xs"
      role="group"
      aria-label={`Close tunnel ${subdomain}?`}
      data-testid="close-confirm"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onNo();
        }
      }}
    >
      <span class="mr-1 whitespace-nowrap text-gray-300">Close tunnel?</span>
      <button
        type="button"
        class="rounded-md bg-red-500/15 px-2 py-1 font-medium text-red-400 transition-colors duration-150 hover:bg-red-500/25 disabled:cursor-not-allowed disabled:opacity-60"
        data-testid="confirm-close"
        aria-label={`Yes, close tunnel ${subdomain}`}
        disabled={closing}
        aria-busy={closing}
        onClick={(e) => {
          if (e.detail > 1 || closing) return;
          void onYes();
        }}
      >
        {closing ? 'Closing…' : 'Yes'}
      </button>
      <button
        ref={noButton}
        type="button"
        class="rounded-md px-2 py-1 text-gray-400 transition-colors duration-150 hover:bg-gray-800 hover:text-gray-100"
        data-testid="cancel-close"
        aria-label={`No, keep tunnel ${subdomain}`}
        disabled={closing}
        onClick={(e) => {
          if (e.detail > 1) return;
          onNo();
        }}
      >
        No
      </button>
    </div>
  );
}
