import { useCallback, useState } from 'react';
import type { Translate } from '../i18n';

// The short confirmation at the bottom of the window, and the copy that shows it.
export function useToast(t: Translate, setError: (code: string) => void) {
  const [toast, setToast] = useState('');

  const showToast = useCallback((text: string) => {
    setToast(text);
    setTimeout(() => setToast(''), 1800);
  }, []);

  const copyText = useCallback(
    (text: string) => {
      navigator.clipboard.writeText(text).then(() => showToast(t('copied')), () => setError('LOCAL_OPERATION_FAILED'));
    },
    [setError, showToast, t],
  );

  return { toast, copyText };
}
