// "/tool/:id": a tool, its group and up to two sibling tools (same subgroup first).

import { Link, useParams } from 'react-router-dom';
import { openWebAddress, useCatalog } from '../apps/data';
import { siblingTools } from '../apps/store';
import { StateCard } from '../components/StateCard';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import { routeFor, routeWith } from '../shell/routes';
import type { CatalogTool } from './AppStore';

export default function ToolDetail() {
  const { id = '' } = useParams();
  const s = useServices();
  const catalog = useCatalog(s, 'tools-overview');
  if (catalog.isPending) return <p className="page-loading">{t('common.loading')}</p>;
  const tools = (catalog.data?.data.tools ?? []) as CatalogTool[];
  const tool = tools.find((x) => x?.id === id);
  if (!tool) {
    return (
      <section className="page tool-detail" data-page="TOOLD">
        <StateCard kind="empty" />
        <Link to="/store?tab=tools">{t('tool.back')}</Link>
      </section>
    );
  }
  const group = ((catalog.data?.data.toolGroups ?? []) as { id: string; name: string }[]).find((g) => g?.id === tool.group);
  const siblings = siblingTools(tools, tool);
  return (
    <section className="page tool-detail" data-page="TOOLD">
      <Link to="/store?tab=tools">{t('tool.back')}</Link>
      <h1>{tool.name}</h1>
      {group && (
        <p className="muted">
          {t('tool.group')}: <Link to={routeWith('/store', { tab: 'tools', group: group.id })}>{group.name}</Link>
        </p>
      )}
      {tool.summary && <p>{tool.summary}</p>}
      <button type="button" className="primary" onClick={() => void openWebAddress(s, tool.id, tool.url)}>
        {t('tool.open')}
      </button>
      {siblings.length > 0 && (
        <section>
          <h2>{t('tool.related')}</h2>
          <ul>
            {siblings.map((x) => (
              <li key={x.id}>
                <Link to={routeFor('/tool/', x.id)}>{x.name}</Link>
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
