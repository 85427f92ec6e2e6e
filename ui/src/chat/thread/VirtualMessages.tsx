// The thread's messages, of which only the rows in view (and a few beyond) are built: one row per
// runtime message, measured as it is drawn, so rows of any height stack without gaps. Near the top
// the older page of the thread is asked for; the runtime then holds it before the first row and the
// rows in view stay where they were.

import { useCallback, useEffect, useLayoutEffect, type RefObject } from 'react';
import { ThreadPrimitive, useAui, useAuiState } from '@assistant-ui/react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { AssistantMessageRow, UserMessageRow } from './MessageRows';
import { useOlderMessages } from '../adapter/ChatRuntimeBinding';

const ROW_ESTIMATE = 160;
const ROW_GAP = 14;
// Rows built beyond each edge of the view, and how close to the first row a load of the older page starts.
const OVERSCAN = 6;
const LOAD_AHEAD = 10;
const rowComponents = { UserMessage: UserMessageRow, AssistantMessage: AssistantMessageRow };

export function VirtualMessages({ viewport }: { viewport: RefObject<HTMLElement | null> }) {
  const aui = useAui();
  const count = useAuiState((s) => s.thread.messages.length);
  // Changes when a row's message does (a prepended page, a regenerated answer): the keys are read again.
  const shape = useAuiState((s) => {
    const m = s.thread.messages;
    return `${m.length}:${m[0]?.id ?? ''}:${m[m.length - 1]?.id ?? ''}`;
  });
  const getItemKey = useCallback(
    (index: number) => aui.thread.getState().messages[index]?.id ?? `row-${index}`,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [aui, shape],
  );
  // A thread opens at its newest message: the first render already builds the last rows (estimated
  // sizes, the window's height as the view's), and the view is at the bottom before the virtualizer
  // reads its offset, so the oldest rows of the page are never built on the way.
  useLayoutEffect(() => {
    const v = viewport.current;
    if (v) v.scrollTop = v.scrollHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const virtualizer = useVirtualizer({
    count,
    initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
    initialOffset: () => Math.max(0, count * (ROW_ESTIMATE + ROW_GAP) - (typeof window === 'undefined' ? 0 : window.innerHeight)),
    getScrollElement: () => viewport.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    getItemKey,
    gap: ROW_GAP,
    anchorTo: 'end',
    // The rows' places and the list's height are written to the DOM by the virtualizer itself: a row
    // that grows (the answer being written, every frame) re-renders no row, only a change of the rows
    // in view does.
    directDomUpdates: true,
    directDomUpdatesMode: 'position',
  });
  const items = virtualizer.getVirtualItems();
  const older = useOlderMessages();
  const firstShown = items[0]?.index ?? 0;
  useEffect(() => {
    if (older.hasOlder && !older.loading && count > 0 && firstShown < LOAD_AHEAD) older.load();
  }, [older, firstShown, count]);

  return (
    <div className="thread-rows" ref={virtualizer.containerRef} style={{ position: 'relative', width: '100%' }}>
      {items.map((item) => (
        <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="thread-row-slot"
          style={{ position: 'absolute', left: 0, width: '100%' }}>
          <ThreadPrimitive.MessageByIndex index={item.index} components={rowComponents} />
        </div>
      ))}
    </div>
  );
}
