// The message row above the current view: an error box and a success box, each with a close button
// (Escape closes both too).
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
          class="mb-6 flex items-center gap-3 rounded-lg border border-red-500/20 bg-red-500/10 p-4 text-red-400"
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
          class="mb-6 flex items-center gap-3 rounded-lg border border-emerald-500/20 bg-emerald-500/10 p-4 text-emerald-400"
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
