// The message row above the current view: an error box and a success box.
import { AlertCircleIcon, CheckIcon } from './icons';

export function Messages({ error, success }: { error: string; success: string }) {
  return (
    <>
      {error !== '' && (
        <div
          role="alert"
          data-testid="error-message"
          class="mb-6 flex items-center gap-3 rounded-lg border border-red-500/20 bg-red-500/10 p-4 text-red-400"
        >
          <AlertCircleIcon class="h-5 w-5 shrink-0" />
          <span>{error}</span>
        </div>
      )}
      {success !== '' && (
        <div
          role="status"
          data-testid="success-message"
          class="mb-6 flex items-center gap-3 rounded-lg border border-emerald-500/20 bg-emerald-500/10 p-4 text-emerald-400"
        >
          <CheckIcon class="h-5 w-5 shrink-0" />
          <span>{success}</span>
        </div>
      )}
    </>
  );
}
