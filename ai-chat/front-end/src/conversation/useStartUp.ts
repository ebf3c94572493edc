import { useEffect } from 'react';
import { DRAG_EVENT, listen, type DragPayload } from '../bridge';
import type { Snapshot } from '../records';
import { useLatest } from './useLatest';

export interface StartUp {
  setUpdatePrompt: (shown: boolean) => void;
  onChatEvent: (payload: unknown) => void;
  onCloseRequested: () => Promise<void>;
  onDrag: (payload: DragPayload) => void;
  readState: (active: () => boolean) => Promise<Snapshot | null>;
  openAtStart: (current: Snapshot) => Promise<void>;
  endStartUp: () => void;
  fail: (failure: unknown) => void;
}

// Start-up, once: events first, then the snapshot that tells the backend the page is ready, so that
// nothing it sends from then on is missed. Each event calls the handler of the latest render.
export function useStartUp(startUp: StartUp) {
  const latest = useLatest(startUp);
  useEffect(() => {
    let active = true;
    const leave: Array<() => void> = [];
    try {
      leave.push(listen('chat:update-requested', () => latest.current.setUpdatePrompt(true)));
      leave.push(listen('chat:update-finished', () => latest.current.setUpdatePrompt(false)));
      leave.push(listen('chat:event', (payload) => latest.current.onChatEvent(payload)));
      leave.push(listen('chat:close-requested', () => void latest.current.onCloseRequested()));
      leave.push(listen(DRAG_EVENT, (payload) => latest.current.onDrag(payload as DragPayload)));
    } catch (failure) {
      latest.current.fail(failure);
    }
    const { readState, openAtStart, endStartUp, fail } = latest.current;
    (async () => {
      try {
        const current = await readState(() => active);
        if (current) await openAtStart(current);
      } catch (failure) {
        fail(failure);
      } finally {
        if (active) endStartUp();
      }
    })();
    return () => {
      active = false;
      for (const unlisten of leave) unlisten();
    };
  }, [latest]);
}
