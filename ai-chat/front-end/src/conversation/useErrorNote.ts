import { useCallback, useState } from 'react';
import { errorCode } from '../helpers';

// The error code the composer's error note shows; empty when there is none.
export function useErrorNote() {
  const [error, setError] = useState('');
  const fail = useCallback((failure: unknown) => setError(errorCode(failure)), []);
  return { error, setError, fail };
}
