// "/states": every state card with sample content.

import { useState } from 'react';
import { StateCard } from '../components/StateCard';
import { t } from '../i18n/format';

export default function States() {
  // The samples' "now" is taken once, when the page opens.
  const [now] = useState(() => Date.now());
  return (
    <section className="page samples">
      <h1>{t('screens.STATE')}</h1>
      <div className="sample-grid">
        <StateCard kind="nocatalog" />
        <StateCard kind="server" retryInSeconds={30} />
        <StateCard kind="disk" needBytes={2.3 * 1_073_741_824} drives={['/', '/home', '/mnt/data']} />
        <StateCard kind="verify" failures={[now - 120_000, now - 60_000, now]} />
        <StateCard kind="empty" />
        <StateCard kind="noresult" />
      </div>
    </section>
  );
}
