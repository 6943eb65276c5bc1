// A list or section that could not be loaded: what failed, and a retry.

import { t } from '../i18n/format';

export function LoadError({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <p className="error">
      {text}{' '}
      <button type="button" className="link" onClick={onRetry}>
        {t('common.retry')}
      </button>
    </p>
  );
}
