import { useCallback, useState } from 'react';
import { shownError, type ShownError } from '../helpers';

// The failure the composer's error note shows; none when there is none.
export function useErrorNote() {
  const [shown, setShown] = useState<ShownError | null>(null);
  const setError = useCallback((code: string) => setShown(code ? { code } : null), []);
  const fail = useCallback((failure: unknown) => setShown(shownError(failure)), []);
  return { error: shown?.code ?? '', shown, setError, fail };
}
