import { useCallback, useEffect, useRef, useState, type SetStateAction } from 'react';
import { invokeChat } from '../bridge';
import { failureStatus } from '../helpers';
import type { ChatSummary, Discovery, Snapshot } from '../records';
import { initialSnapshot } from '../records';
import { useLatest } from './useLatest';

// The backend's snapshot (preferences, the connection, the server's discovery and the chat list)
// as the screen shows it, and the reads that keep it current.
export function useConnection(fail: (failure: unknown) => void) {
  const [snapshot, setSnapshot] = useState<Snapshot>(initialSnapshot);
  const snapshotRef = useLatest(snapshot);
  // Whether the server answered the last discovery, whatever it said of the key: a refusal is an answer.
  const [answers, setAnswers] = useState(false);
  const discovered = useCallback((outcome: { failure: unknown } | null) => setAnswers(!outcome || failureStatus(outcome.failure) !== null), []);
  // The keyring is being asked again for the key: its prompt may be showing.
  const [askingKeyring, setAskingKeyring] = useState(false);
  // Settled once the stored state is read: the settings dialog opens on it, not on the defaults shown before.
  const stateRead = useRef<Promise<void> | null>(null);

  const setChats = useCallback((chats: SetStateAction<ChatSummary[]>) => {
    setSnapshot((previous) => ({ ...previous, chats: typeof chats === 'function' ? chats(previous.chats) : chats }));
  }, []);

  // The state at start: the snapshot, which tells the backend that the page is ready, then the server's
  // discovery when there is a connection. Null when the screen was left meanwhile.
  const readState = useCallback(
    async (active: () => boolean): Promise<Snapshot | null> => {
      const reading = invokeChat<Snapshot>({ op: 'snapshot' });
      stateRead.current = reading.then(
        (read) => {
          if (active()) snapshotRef.current = read;
        },
        () => undefined,
      );
      const first = await reading;
      if (!active()) return null;
      let current = first;
      setSnapshot(current);
      if (current.connection) {
        try {
          const discovery = await invokeChat<Discovery>({ op: 'discover' });
          current = { ...current, discovery };
          setSnapshot(current);
          discovered(null);
        } catch (failure) {
          discovered({ failure });
          // A key the connection lacks is said by its own notice, with what to do.
          if (!(current.secret_status === 'required' && failureStatus(failure) === 401)) fail(failure);
        }
      }
      return current;
    },
    [discovered, fail, snapshotRef],
  );

  // A snapshot the settings dialog saved.
  const takeSaved = useCallback(
    (next: Snapshot) => {
      setSnapshot(next);
      snapshotRef.current = next;
    },
    [snapshotRef],
  );

  // After the settings dialog, the stored state and the server are read again; a reply for another
  // connection than the one shown, or a failure, changes nothing.
  const reread = useCallback(async () => {
    try {
      const current = await invokeChat<Snapshot>({ op: 'snapshot' });
      const shown = snapshotRef.current.connection?.id ?? null;
      if ((current.connection?.id ?? null) !== shown) return;
      setSnapshot(current);
      if (current.connection) {
        const discovery = await invokeChat<Discovery>({ op: 'discover' });
        setSnapshot((previous) =>
          previous.connection && previous.connection.id === discovery.connection_id ? { ...previous, discovery } : previous,
        );
        discovered(null);
      }
    } catch {
      // The main screen keeps what it shows.
    }
  }, [discovered, snapshotRef]);

  // Discovery refresh while connected: every 30 s, on focus and when asked (an answer that failed may
  // mean the server went away), one request at a time. While the server cannot be reached it is
  // looked for every few seconds, so that the footer shows it back soon after it is.
  const connectionId = snapshot.connection?.id ?? null;
  const reachable = snapshot.discovery?.connected ?? true;
  const refreshNow = useRef<() => void>(() => undefined);
  const checkNow = useCallback(() => refreshNow.current(), []);
  useEffect(() => {
    if (!connectionId) return;
    let inFlight = false;
    let active = true;
    const refresh = async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const discovery = await invokeChat<Discovery>({ op: 'discover' });
        if (active && snapshotRef.current.connection?.id === connectionId) {
          setSnapshot((previous) => ({ ...previous, discovery }));
          discovered(null);
        }
      } catch (failure) {
        if (active && snapshotRef.current.connection?.id === connectionId) {
          setSnapshot((previous) => (previous.discovery ? { ...previous, discovery: { ...previous.discovery, connected: false } } : previous));
          discovered({ failure });
        }
      } finally {
        inFlight = false;
      }
    };
    refreshNow.current = () => void refresh();
    const timer = setInterval(refresh, reachable ? 30_000 : 3_000);
    window.addEventListener('focus', refresh);
    return () => {
      active = false;
      refreshNow.current = () => undefined;
      clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, [connectionId, discovered, reachable, snapshotRef]);

  // The keyring asked again for the connection's remembered key (a locked one asks for its
  // password); once it gives it, the server is looked at with it.
  const askKeyring = useCallback(async () => {
    setAskingKeyring(true);
    try {
      const next = await invokeChat<Snapshot>({ op: 'read_key' });
      if ((next.connection?.id ?? null) !== (snapshotRef.current.connection?.id ?? null)) return;
      takeSaved(next);
      if (next.secret_status !== 'required') refreshNow.current();
    } catch (failure) {
      fail(failure);
    } finally {
      setAskingKeyring(false);
    }
  }, [fail, snapshotRef, takeSaved]);

  return { snapshot, snapshotRef, stateRead, setChats, readState, takeSaved, reread, checkNow, answers, askKeyring, askingKeyring };
}
