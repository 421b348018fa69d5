// One side of an exchange in the inspector's detail, the request or the response: its headers as a
// table, then its body laid out by kind once the headers have painted.
import { useEffect, useState } from 'preact/hooks';
import { formatBytes } from './format';
import { base64Size, decodeBase64, headerValue, previewBody, type BodyPreview } from './body';
import { BodyView } from './BodyView';

interface Props {
  title: string;
  testId: string;
  headers: [string, string][];
  headCut: boolean;
  body: string;
  size: number;
  cut: boolean;
}

function HeadersTable({ title, testId, headers }: { title: string; testId: string; headers: [string, string][] }) {
  if (headers.length === 0) return <p class="text-xs text-gray-500">No headers.</p>;
  return (
    <table class="w-full table-fixed text-left font-mono text-xs" data-testid={`${testId}-headers`}>
      <caption class="sr-only">{title} headers</caption>
      <tbody>
        {headers.map(([name, value], i) => (
          <tr key={i} class="align-top">
            <th scope="row" class="w-1/3 truncate py-0.5 pr-2 font-normal text-gray-400 max-[800px]:break-all max-[800px]:whitespace-normal" title={name}>
              {name}
            </th>
            <td class="py-0.5 break-words text-gray-100">{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function MessageSection({ title, testId, headers, headCut, body, size, cut }: Props) {
  const contentType = headerValue(headers, 'content-type');
  // The body is decoded and laid out after the headers have painted, so selecting an exchange shows
  // its detail at once, whatever its bodies hold.
  const [preview, setPreview] = useState<{ body: string; preview: BodyPreview } | null>(null);
  useEffect(() => {
    const timer = window.setTimeout(() => {
      setPreview({ body, preview: previewBody(decodeBase64(body), contentType, cut) });
    }, 0);
    return () => window.clearTimeout(timer);
  }, [body, contentType, cut]);
  const ready = preview !== null && preview.body === body ? preview.preview : null;
  const headingId = `${testId}-heading`;
  return (
    <section class="mt-4" aria-labelledby={headingId} data-testid={`${testId}-part`}>
      <h4 id={headingId} class="mb-2 text-xs font-medium text-gray-500 uppercase">
        {title} headers
      </h4>
      <HeadersTable title={title} testId={testId} headers={headers} />
      {headCut && <p class="mt-1 text-xs text-yellow-400">Some headers were not captured.</p>}
      <h4 class="mt-3 mb-2 flex items-center gap-2 text-xs font-medium text-gray-500 uppercase">
        {title} body
        <span class="font-normal normal-case" data-testid={`${testId}-body-size`}>
          {formatBytes(size)}
          {cut && ` (first ${formatBytes(base64Size(body))} captured)`}
        </span>
      </h4>
      {ready ? (
        <BodyView preview={ready} testId={testId} title={title} size={size} />
      ) : (
        <p class="text-xs text-gray-500" aria-busy="true" data-testid={`${testId}-body-loading`}>
          Loading…
        </p>
      )}
    </section>
  );
}
