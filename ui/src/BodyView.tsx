// A captured body on screen. Long text and hex dumps are virtualized: lines of one height, and only
// those in (or near) the visible part of the box are in the page, so a 64 KiB body costs as little to
// lay out as a short one. Form fields show as a table, multipart bodies as their parts.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { hexLine, hexLineCount, wrapLines, type BodyPartPreview, type BodyPreview } from './body';
import { formatBytes } from './format';

/** Height of one line in pixels (Tailwind's leading-4 at text-xs). */
export const LINE_PX = 16;
/** Lines laid out beyond each edge of the visible part, so a scroll rarely shows a blank. */
const OVERSCAN = 20;
/** Height of a body box: at most this many lines show at once. */
const BOX_LINES = 20;
/** A body of at most this many lines is laid out whole (cheap enough, and all of it can be selected). */
const WHOLE_LINES = 300;
/** Columns assumed until the box has been measured. */
const DEFAULT_COLUMNS = 80;

const box = 'relative max-h-80 overflow-auto rounded-lg border border-gray-800 bg-gray-950 font-mono text-xs leading-4';

/** The box's padding and borders, and room for a vertical scroll bar, in pixels. */
const BOX_CHROME_PX = 2 * 12 + 2 + 16;

interface LinesProps {
  count: number;
  line: (index: number) => string;
  testId: string;
  kind: string;
  label: string;
  tone: string;
}

/** A scrolling box of `count` lines that lays out only those near the visible part. */
function VirtualLines({ count, line, testId, kind, label, tone }: LinesProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [first, setFirst] = useState(0);
  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    const top = Math.max(0, Math.floor(el.scrollTop / LINE_PX) - OVERSCAN);
    // Re-render only when the laid-out window must move: half an overscan from its edge.
    setFirst((current) => (Math.abs(top - current) >= OVERSCAN / 2 || top === 0 ? top : current));
  };
  useEffect(() => {
    setFirst(0);
    if (ref.current) ref.current.scrollTop = 0;
  }, [count, line]);
  const whole = count <= WHOLE_LINES;
  const from = whole ? 0 : first;
  const last = whole ? count : Math.min(count, first + BOX_LINES + 3 * OVERSCAN);
  let shown = '';
  for (let i = from; i < last; i++) shown += (i > from ? '\n' : '') + line(i);
  return (
    <div
      ref={ref}
      class={box}
      data-testid={testId}
      data-kind={kind}
      data-lines={count}
      tabIndex={0}
      role="document"
      aria-label={label}
      onScroll={onScroll}
    >
      <div class="p-3" style={{ height: `${count * LINE_PX + 24}px` }}>
        <pre
          class={`absolute left-3 whitespace-pre ${tone}`}
          style={{ top: `${12 + from * LINE_PX}px` }}
          data-testid={`${testId}-lines`}
          data-first={from}
        >
          {shown}
        </pre>
      </div>
    </div>
  );
}

/** The width of one character of the body boxes' font, measured once. */
let charWidth = 0;

function measureCharWidth(probe: HTMLElement): number {
  if (charWidth === 0) charWidth = probe.getBoundingClientRect().width / 10;
  return charWidth;
}

/** Text wrapped to the box's width, then virtualized. */
function TextLines({ text, testId, kind, label }: { text: string; testId: string; kind: string; label: string }) {
  const probe = useRef<HTMLSpanElement>(null);
  const holder = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(0);
  useLayoutEffect(() => {
    const el = holder.current;
    if (!el) return;
    const fit = (width: number) => {
      const char = measureCharWidth(probe.current!);
      const inner = width - BOX_CHROME_PX;
      setColumns(char > 0 && inner > 0 ? Math.max(8, Math.floor(inner / char)) : DEFAULT_COLUMNS);
    };
    // Measured now, before the first paint (a frame later would cost a frame); the observer follows
    // the box's later changes of width.
    fit(el.clientWidth);
    const observer = new ResizeObserver(([entry]) => fit(entry.contentRect.width));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const lines = useMemo(() => (columns > 0 ? wrapLines(text, columns) : null), [text, columns]);
  const line = useMemo(() => (lines ? (i: number) => lines[i] : () => ''), [lines]);
  return (
    <div ref={holder} class="relative">
      <span ref={probe} aria-hidden="true" class="invisible absolute font-mono text-xs whitespace-pre">
        0000000000
      </span>
      {lines && <VirtualLines count={lines.length} line={line} testId={testId} kind={kind} label={label} tone="text-gray-100" />}
    </div>
  );
}

/** Items of a long list put in the page at first, and added each time the end comes near. */
const LIST_STEP = 50;

/** How many of `total` items to lay out: a first step, then one more step each time the box `ref` is
 * scrolled near its end, so a form of thousands of fields costs no more at first than one of a hundred. */
function useGrowingCount(total: number, step: number) {
  const [count, setCount] = useState(Math.min(total, step));
  useEffect(() => setCount(Math.min(total, step)), [total, step]);
  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    if (count < total && el.scrollTop + el.clientHeight >= el.scrollHeight - 4 * el.clientHeight)
      setCount((c) => Math.min(total, c + step));
  };
  return { count, more: () => setCount((c) => Math.min(total, c + step)), onScroll };
}

function FormTable({ fields, id, title }: { fields: [string, string][]; id: string; title: string }) {
  const { count, onScroll } = useGrowingCount(fields.length, LIST_STEP);
  return (
    <div
      class="max-h-80 overflow-auto rounded-lg border border-gray-800 bg-gray-950 p-3"
      data-testid={id}
      data-kind="form"
      data-fields={fields.length}
      tabIndex={0}
      onScroll={onScroll}
    >
      <table class="w-full table-fixed text-left font-mono text-xs">
        <caption class="sr-only">
          {title} form fields ({fields.length})
        </caption>
        <thead>
          <tr class="text-gray-500">
            <th scope="col" class="w-1/3 pr-2 pb-1 font-normal">
              Field
            </th>
            <th scope="col" class="pb-1 font-normal">
              Value
            </th>
          </tr>
        </thead>
        <tbody>
          {fields.slice(0, count).map(([name, value], i) => (
            <tr key={i} class="align-top" data-testid={`${id}-field`}>
              <th scope="row" class="py-0.5 pr-2 font-normal break-all text-gray-400">
                {name}
              </th>
              <td class="py-0.5 break-all whitespace-pre-wrap text-gray-100">{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** Parts put in the page at first (each holds a body view of its own). */
const PART_STEP = 4;

function MultipartList({ parts, id, title }: { parts: BodyPartPreview[]; id: string; title: string }) {
  const { count, more } = useGrowingCount(parts.length, PART_STEP);
  return (
    <div data-testid={id} data-kind="multipart" data-parts={parts.length}>
      <ol class="space-y-2" aria-label={`${title} body, ${parts.length} parts`}>
        {parts.slice(0, count).map((part, i) => (
          <li key={i} class="rounded-lg border border-gray-800 p-2" data-testid={`${id}-part`}>
            <p class="mb-1 text-xs text-gray-500">
              Part {i + 1} · {formatBytes(part.size)}
              {part.cut && ' (captured only in part)'}
            </p>
            {part.headers.length > 0 && (
              <table class="mb-2 w-full table-fixed text-left font-mono text-xs" data-testid={`${id}-part-headers`}>
                <caption class="sr-only">Part {i + 1} headers</caption>
                <tbody>
                  {part.headers.map(([name, value], j) => (
                    <tr key={j} class="align-top">
                      <th scope="row" class="w-1/3 truncate py-0.5 pr-2 font-normal text-gray-400" title={name}>
                        {name}
                      </th>
                      <td class="py-0.5 break-words text-gray-100">{value}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <BodyView preview={part.preview} testId={`${id}-part-${i + 1}`} title={`${title} part ${i + 1}`} size={part.size} />
          </li>
        ))}
      </ol>
      {count < parts.length && (
        <button type="button" class="mt-2 text-xs text-emerald-400 underline" data-testid={`${id}-more-parts`} onClick={more}>
          Show {Math.min(PART_STEP, parts.length - count)} more of {parts.length - count} parts
        </button>
      )}
    </div>
  );
}

interface BodyViewProps {
  preview: BodyPreview;
  testId: string;
  title: string;
  size: number;
}

export function BodyView({ preview, testId, title, size }: BodyViewProps) {
  const id = `${testId}-body`;
  switch (preview.kind) {
    case 'empty':
      return (
        <p class="text-xs text-gray-500" data-testid={id} data-kind="empty">
          No body.
        </p>
      );
    case 'json':
    case 'text':
      return <TextLines text={preview.text} testId={id} kind={preview.kind} label={`${title} body`} />;
    case 'form':
      return <FormTable fields={preview.fields} id={id} title={title} />;
    case 'multipart':
      return <MultipartList parts={preview.parts} id={id} title={title} />;
    case 'image':
      return (
        <img
          src={preview.src}
          alt={`${title} body, an image of ${formatBytes(size)}`}
          class="max-h-80 max-w-full rounded-lg border border-gray-800 bg-gray-950"
          data-testid={id}
          data-kind="image"
        />
      );
    case 'hex':
      return <HexView bytes={preview.bytes} id={id} title={title} size={size} />;
  }
}

function HexView({ bytes, id, title, size }: { bytes: Uint8Array; id: string; title: string; size: number }) {
  const line = useMemo(() => (i: number) => hexLine(bytes, i), [bytes]);
  return (
    <>
      <VirtualLines
        count={hexLineCount(bytes)}
        line={line}
        testId={id}
        kind="hex"
        label={`${title} body in hexadecimal`}
        tone="text-gray-300"
      />
      <p class="mt-1 text-xs text-gray-500" data-testid={`${id}-hex-note`}>
        Binary data, {formatBytes(size)}
        {bytes.length < size ? `; the first ${formatBytes(bytes.length)} shown in hexadecimal.` : ', shown in hexadecimal.'}
      </p>
    </>
  );
}
