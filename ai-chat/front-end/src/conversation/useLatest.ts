import { useRef } from 'react';

// A ref holding the value of the last render: a callback made once reads the latest value through it,
// without being made again or subscribing again.
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
