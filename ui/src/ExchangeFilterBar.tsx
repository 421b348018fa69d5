// The inspector's filter: a search of the path and headers, and a choice of method, status class and kind.
import type { ExchangeFilter } from './exchange';

interface Props {
  filter: ExchangeFilter;
  /** The methods seen among the kept exchanges, sorted. */
  methods: string[];
  onFilter: (update: (f: ExchangeFilter) => ExchangeFilter) => void;
}

const fieldClass =
  'rounded-lg border border-gray-800 bg-gray-900 px-2 py-1 text-xs text-gray-100 focus:border-emerald-500 focus:outline-none';

export function ExchangeFilterBar({ filter, methods, onFilter }: Props) {
  const setField = <K extends keyof ExchangeFilter>(key: K, value: ExchangeFilter[K]) =>
    onFilter((f) => ({ ...f, [key]: value }));
  return (
    <div class="mb-2 flex flex-wrap items-center gap-2" role="search" aria-label="Filter requests" data-testid="exchange-filter">
      <input
        type="search"
        class={`${fieldClass} min-w-0 flex-1 font-mono`}
        placeholder="Search path and headers"
        aria-label="Search path and headers"
        data-testid="filter-text"
        value={filter.text}
        onInput={(e) => setField('text', (e.currentTarget as HTMLInputElement).value)}
      />
      <select
        class={fieldClass}
        aria-label="Method"
        data-testid="filter-method"
        value={filter.method}
        onChange={(e) => setField('method', (e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="all">Any method</option>
        {[...new Set([...methods, ...(filter.method !== 'all' ? [filter.method] : [])])].map((m) => (
          <option key={m} value={m}>
            {m}
          </option>
        ))}
      </select>
      <select
        class={fieldClass}
        aria-label="Status"
        data-testid="filter-status"
        value={filter.status}
        onChange={(e) => setField('status', (e.currentTarget as HTMLSelectElement).value as ExchangeFilter['status'])}
      >
        <option value="all">Any status</option>
        <option value="success">2xx</option>
        <option value="redirect">3xx</option>
        <option value="client">4xx</option>
        <option value="server">5xx</option>
        <option value="other">Other</option>
      </select>
      <select
        class={fieldClass}
        aria-label="Kind"
        data-testid="filter-kind"
        value={filter.kind}
        onChange={(e) => setField('kind', (e.currentTarget as HTMLSelectElement).value as ExchangeFilter['kind'])}
      >
        <option value="all">Any kind</option>
        <option value="http">HTTP</option>
        <option value="websocket">WebSocket</option>
        <option value="tcp">TCP</option>
      </select>
    </div>
  );
}
