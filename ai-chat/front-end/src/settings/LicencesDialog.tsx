/// <reference types="vite/client" />
import { lazy, Suspense, type ComponentType } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';

// The licence list is its own on-demand module; the build picks it up once it exists.
const found = import.meta.glob<{ default: ComponentType }>('../Licenses.tsx');
const loader = Object.values(found)[0];
const Viewer = loader ? lazy(loader) : null;

export function LicencesDialog({ t, onClose }: { t: Translate; onClose: () => void }) {
  const loading = <p className="muted">{t('ui.loading')}</p>;
  return (
    <Modal title={t('ui.thirdPartyLicenses')} closeLabel={t('close')} onClose={onClose} wide>
      {Viewer ? <Suspense fallback={loading}><Viewer /></Suspense> : loading}
    </Modal>
  );
}
