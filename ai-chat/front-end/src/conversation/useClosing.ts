import { useCallback } from 'react';
import { invokeChat } from '../bridge';
import type { Snapshot } from '../records';
import type { Confirmation } from './useDialogs';

export interface ClosingOptions {
  flushDraft: () => Promise<void>;
  setConfirmation: (confirmation: Confirmation) => void;
  setUpdatePrompt: (shown: boolean) => void;
  fail: (failure: unknown) => void;
}

// The program's end: the window's close request and the updater's question, each after the draft is saved.
export function useClosing({ flushDraft, setConfirmation, setUpdatePrompt, fail }: ClosingOptions) {
  const closeApp = useCallback(async () => {
    await flushDraft();
    await invokeChat({ op: 'close_app' });
  }, [flushDraft]);

  // The user closed the window: running answers are asked about first.
  async function onCloseRequested() {
    try {
      await flushDraft();
      const current = await invokeChat<Snapshot>({ op: 'snapshot' });
      if (current.chats.some((chat) => chat.busy)) setConfirmation({ type: 'quit' });
      else await invokeChat({ op: 'close_app' });
    } catch (failure) {
      fail(failure);
    }
  }

  async function refuseUpdate() {
    try {
      await invokeChat({ op: 'refuse_update' });
      setUpdatePrompt(false);
    } catch (failure) {
      fail(failure);
    }
  }

  // The updater is asked again: a request that has gone meanwhile leaves the program open.
  async function acceptUpdate() {
    try {
      const requested = await invokeChat<boolean>({ op: 'update_requested' });
      if (!requested) {
        setUpdatePrompt(false);
        return;
      }
      await closeApp();
    } catch (failure) {
      fail(failure);
    }
  }

  return { closeApp, onCloseRequested, refuseUpdate, acceptUpdate };
}
