// The quick-open overlay (Ctrl K, the search box, the hotkey and "/palette"): search, keyboard
// choice, and pinning of the selected tool.

import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import { t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { chooseItem } from './itemActions';
import { addPin, removePin } from './pins';
import { dailyKeys, savePins, useCatalog, useInstalled, usePaletteUsage, usePins, useSettings } from './queries';
import { emptyQueryView, quickItems, searchItems, type QuickItem } from './quickOpen';
import { normaliseCatalog } from '../api/service';
import { appIdentity } from '../apps/names';
import { AppMark } from '../components/AppMark';
import './daily.css';

const EMPTY_CATALOG = normaliseCatalog({});

/** `onClose(navigated)`: navigated is true when a command moved the page elsewhere. */
export function QuickOpen({ onClose, fill = false }: { onClose: (navigated: boolean) => void; fill?: boolean }) {
  const s = useServices();
  const qc = useQueryClient();
  const online = useSlice(s.app, (a) => a.online);
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const catalog = useCatalog();
  const installed = useInstalled();
  const pins = usePins();
  const usage = usePaletteUsage();
  const settings = useSettings();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => input.current?.focus(), []);

  const items = useMemo(() => {
    const st = settings.data ?? {};
    const all = quickItems({
      catalog: catalog.data?.data ?? EMPTY_CATALOG,
      installed: installed.data ?? [],
      pins: pins.data ?? [],
      signedIn,
      online,
      preferOffline: st['office.preferOffline'] !== false,
      commandName: (c) => t('pal.cmd.' + c),
    });
    return st['quick.search_unpinned'] === false ? all.filter((i) => i.group !== 'tools') : all;
  }, [catalog.data, installed.data, pins.data, settings.data, signedIn, online]);

  const sections = useMemo((): { label: string; items: QuickItem[] }[] => {
    if (query.trim() === '') {
      const v = emptyQueryView(items, pins.data ?? [], usage.data ?? {});
      return [
        { label: 'pal.group.pinned', items: v.pinned },
        { label: 'pal.group.recent', items: v.recent },
        { label: 'pal.group.commands', items: v.commands },
      ].filter((g) => g.items.length > 0);
    }
    const found = searchItems(items, query, usage.data ?? {});
    const groups: { label: string; items: QuickItem[] }[] = [];
    for (const it of found) {
      const label = 'pal.group.' + it.group;
      if (groups.at(-1)?.label !== label) groups.push({ label, items: [] });
      groups.at(-1)!.items.push(it);
    }
    return groups;
  }, [items, query, pins.data, usage.data]);
  const flat = sections.flatMap((g) => g.items);
  const current = flat[Math.min(selected, flat.length - 1)];

  const choose = async (item: QuickItem | undefined) => {
    if (!item) return;
    if (await chooseItem(s, item)) {
      void qc.invalidateQueries({ queryKey: dailyKeys.paletteUsage });
      if (item.action.kind !== 'command') onClose(false);
      else if (item.action.command !== 'signout') onClose(true);
    }
  };

  const togglePin = async (item: QuickItem | undefined) => {
    if (!item || (item.group !== 'tools' && item.group !== 'pinned')) return;
    const list = pins.data ?? [];
    const change = item.group === 'pinned' ? removePin(list, item.id) : addPin(list, { id: item.id, name: item.name });
    if (!change.ok) {
      if (change.reason === 'full') s.notify.toasts.show({ kind: 'warning', code: 'pal.err.pinFull', title: t('pal.err.pinFull'), userInitiated: true });
      return;
    }
    if (!(await savePins(s, change.pins))) return;
    qc.setQueryData(dailyKeys.pins, change.pins);
    const key = item.group === 'pinned' ? 'pal.toast.unpinned' : 'pal.toast.pinned';
    s.notify.toasts.show({ kind: 'success', code: key, title: t(key, { name: item.name }), duration: 2000, userInitiated: true });
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose(false);
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((i) => Math.min(i + 1, Math.max(0, flat.length - 1)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => Math.max(0, i - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      void choose(current);
    } else if (e.ctrlKey && e.key.toLowerCase() === 'p') {
      e.preventDefault();
      void togglePin(current);
    }
  };

  const pinnable = current && (current.group === 'tools' || current.group === 'pinned');
  // Applications carry the same mark as on the store, home and installed pages.
  const markOf = (id: string) => {
    const who = appIdentity(id, catalog.data?.data);
    return { color: who.color, icon: who.icon };
  };
  return (
    <div className={'quick-open-backdrop' + (fill ? ' fill' : '')} onClick={fill ? undefined : () => onClose(false)}>
      <div className="quick-open palette" role="dialog" aria-modal="true" aria-label={t('frame.quickOpen.title')} onClick={(e) => e.stopPropagation()} onKeyDown={onKey}>
        <input
          ref={input}
          type="search"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={current ? 'pal-' + current.key : undefined}
          aria-label={t('frame.quickOpen.placeholder')}
          placeholder={t('frame.quickOpen.placeholder')}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSelected(0);
          }}
        />
        {catalog.isPending && (
          <p className="muted palette-state" role="status">
            {t('common.loading')}
          </p>
        )}
        {catalog.isError && (
          <p className="notice palette-state" role="alert">
            {t('state.nocatalog.title')}{' '}
            <button type="button" className="link" onClick={() => void catalog.refetch()}>
              {t('common.retry')}
            </button>
          </p>
        )}
        <div id="palette-list" role="listbox" aria-label={t('frame.quickOpen.title')} className="palette-list">
          {sections.length === 0 && !catalog.isPending && <p className="muted palette-empty">{t('pal.empty')}</p>}
          {sections.map((g) => (
            <div key={g.label} role="group" aria-label={t(g.label)}>
              <h3 className="palette-group">{t(g.label)}</h3>
              {g.items.map((it) => {
                const active = it === current;
                return (
                  <div
                    key={it.key}
                    id={'pal-' + it.key}
                    role="option"
                    aria-selected={active}
                    className={'palette-item' + (active ? ' active' : '')}
                    onMouseEnter={() => setSelected(flat.indexOf(it))}
                    onClick={() => void choose(it)}
                  >
                    {it.group === 'apps' && <AppMark name={it.name} {...markOf(it.id)} />}
                    <span>{it.name}</span>
                    {it.summary && <small className="muted"> {it.summary}</small>}
                    {it.needsNetwork && !online && <small className="muted"> · {t('pal.needsNetwork')}</small>}
                  </div>
                );
              })}
            </div>
          ))}
        </div>
        <p className="hint">
          {t('frame.quickOpen.hint')}
          {pinnable && (
            <button type="button" className="link palette-pin" onClick={() => void togglePin(current)}>
              {current.group === 'pinned' ? t('pal.unpin') : t('pal.pin')}
            </button>
          )}
        </p>
      </div>
    </div>
  );
}
