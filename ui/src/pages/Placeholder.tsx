// The stand-in for a page that is not built yet.

import { t } from '../i18n/format';

export function Placeholder({ code }: { code: string }) {
  return (
    <section className="page placeholder" data-page={code}>
      <h1>{t('screens.' + code)}</h1>
      <p>{t('frame.placeholder.body')}</p>
    </section>
  );
}
