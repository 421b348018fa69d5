// Left column: product name, navigation and the tunnel count.
import type { ComponentType } from 'preact';
import type { View } from './types';
import { BoltIcon, GearIcon, PlusIcon } from './icons';
import type { Health } from './format';

const entries: { view: View; label: string; Icon: ComponentType<{ class?: string }> }[] = [
  { view: 'tunnels', label: 'Tunnels', Icon: BoltIcon },
  { view: 'create', label: 'New Tunnel', Icon: PlusIcon },
  { view: 'settings', label: 'Settings', Icon: GearIcon },
];

interface Props {
  view: View;
  health: Health;
  onNavigate: (view: View) => void;
}

// Under 800 px the column shrinks to its icons: the labels stay for screen readers and as tooltips.
const healthClasses = {
  accent: { dot: 'bg-emerald-400', text: 'text-emerald-400' },
  warning: { dot: 'bg-yellow-400', text: 'text-yellow-400' },
  error: { dot: 'bg-red-400', text: 'text-red-400' },
  none: { dot: 'bg-gray-600', text: 'text-gray-400' },
};

export function Sidebar({ view, health, onNavigate }: Props) {
  const colours = healthClasses[health.tone ?? 'none'];
  return (
    <aside
      class="flex w-56 shrink-0 flex-col border-r border-gray-800 bg-gray-900 max-[800px]:w-16"
      data-testid="sidebar"
    >
      <div class="border-b border-gray-800 p-6 max-[800px]:px-2 max-[800px]:py-4 max-[800px]:text-center">
        {/* The whole name at every width: smaller in the narrow column, never cut to "tul". */}
        <h1 class="text-xl font-bold max-[800px]:text-xs" data-testid="product-name">
          <span class="text-emerald-400">tul</span>
          <span class="text-gray-100">vex</span>
        </h1>
        <p class="mt-1 text-xs text-gray-500 max-[800px]:sr-only">Secure Tunneling</p>
      </div>
      <nav class="flex-1 space-y-1 p-4 max-[800px]:px-2" aria-label="Main">
        {entries.map(({ view: target, label, Icon }) => {
          // The inspector belongs to the tunnel list.
          const current = view === target || (view === 'inspector' && target === 'tunnels');
          return (
            <button
              key={target}
              type="button"
              id={`nav-${target}`}
              data-testid={`nav-${target}`}
              aria-current={current ? 'page' : undefined}
              onClick={() => onNavigate(target)}
              class={`group relative flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left transition-colors duration-150 max-[800px]:justify-center ${
                current ? 'bg-emerald-500/10 text-emerald-400' : 'text-gray-400 hover:bg-gray-800 hover:text-gray-100'
              }`}
            >
              <Icon class="h-5 w-5 shrink-0" />
              <span class="max-[800px]:sr-only">{label}</span>
              {/* With only the icons shown, the name appears to the right of the entry, over the page: a
                  native tooltip would drop below the pointer and cover the next entry. */}
              <span
                class="pointer-events-none absolute top-1/2 left-full z-10 ml-2 hidden -translate-y-1/2 rounded-md border border-gray-700 bg-gray-800 px-2 py-1 text-xs whitespace-nowrap text-gray-100 max-[800px]:group-hover:block max-[800px]:group-focus-visible:block"
                aria-hidden="true"
                data-testid="nav-tooltip"
              >
                {label}
              </span>
            </button>
          );
        })}
      </nav>
      <div class="border-t border-gray-800 p-4 max-[800px]:px-2">
        <div
          class={`flex items-center gap-2 text-xs max-[800px]:flex-col ${colours.text}`}
          data-testid="tunnel-health"
          data-tone={health.tone ?? 'none'}
        >
          {/* Pulses a few times when the counts change, then rests: nothing on the page runs for ever. */}
          <span key={health.text} class={`pulse-brief h-2 w-2 shrink-0 rounded-full ${colours.dot}`} aria-hidden="true" />
          <span class="max-[800px]:text-center tabular-nums" data-testid="tunnel-count" aria-live="polite">
            {health.text}
          </span>
        </div>
      </div>
    </aside>
  );
}
