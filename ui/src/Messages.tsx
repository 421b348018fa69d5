// The messages of the current view: an error box and a success box, each with a close button (Escape
// closes both too). They float over the view's bottom edge, opaque, so that nothing moves under the pointer.
import { AlertCircleIcon, CheckIcon, CloseIcon } from './icons';

interface Props {
  error: string;
  success: string;
  onDismissError: () => void;
  onDismissSuccess: () => void;
}

export function Messages({ error, success, onDismissError, onDismissSuccess }: Props) {
  return (
    <>
      {error !== '' && (
        <div
          role="alert"
          data-testid="error-message"
          class="message-box pointer-events-auto mt-3 flex items-center gap-3 rounded-lg border border-red-500/20 p-4 text-red-400 shadow-lg shadow-black/40 [--tint:var(--color-red-500)]"
        >
          <AlertCircleIcon class="h-5 w-5 shrink-0" />
          <span class="min-w-0 flex-1 break-words">{error}</span>
          <DismissButton label="Dismiss the error" testId="dismiss-error" onClick={onDismissError} />
        </div>
      )}
      {success !== '' && (
        <div
          role="status"
          data-testid="success-message"
          class="message-box pointer-events-auto mt-3 flex items-center gap-3 rounded-lg border border-emerald-500/20 p-4 text-emerald-400 shadow-lg shadow-black/40 [--tint:var(--color-emerald-500)]"
        >
          <CheckIcon class="h-5 w-5 shrink-0" />
          <span class="min-w-0 flex-1 break-words">{success}</span>
          <DismissButton label="Dismiss the message" testId="dismiss-success" onClick={onDismissSuccess} />
        </div>
      )}
    </>
  );
}

/** A small cross that closes the message beside it. */
export function DismissButton({ label, testId, onClick }: { label: string; testId: string; onClick: () => void }) {
  return (
    <button
      type="button"
      class="shrink-0 rounded p-0.5 opacity-70 transition-opacity duration-150 hover:opacity-100"
      aria-label={label}
      title={label}
      data-testid={testId}
      onClick={onClick}
    >
      <CloseIcon class="h-4 w-4" />
    </button>
  );
}
