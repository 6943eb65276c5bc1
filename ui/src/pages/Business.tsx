// "/business": the maker's business platform, described here and opened on the web.

import { useState } from 'react';
import { t } from '../i18n/format';
import { openSitePage } from '../services/siteOpen';
import { useServices } from '../shell/context';
import '../services/services.css';

const LINKS = [
  { path: '/start', label: 'biz.start', primary: true },
  { path: '/login', label: 'biz.login', primary: false },
  { path: '/partner', label: 'biz.partner', primary: false },
  { path: '/affiliate', label: 'biz.affiliate', primary: false },
];

export default function Business() {
  const s = useServices();
  const [failed, setFailed] = useState(false);
  return (
    <section className="page services-page business">
      <h1>{t('biz.title')}</h1>
      <div className="card">
        <p>{t('biz.intro')}</p>
        <ul>
          <li>{t('biz.point1')}</li>
          <li>{t('biz.point2')}</li>
          <li>{t('biz.point3')}</li>
        </ul>
        <div className="row">
          {LINKS.map((l) => (
            <button key={l.path} type="button" className={l.primary ? 'primary' : undefined} onClick={() => {
                setFailed(false);
                void openSitePage(s, 'halvix', l.path, () => setFailed(true));
              }}
            >
              {t(l.label)}
            </button>
          ))}
        </div>
        {failed && (
          <p className="error" role="alert">
            {t('biz.err.open')}
          </p>
        )}
      </div>
    </section>
  );
}
