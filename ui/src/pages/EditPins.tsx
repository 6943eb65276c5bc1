// "/pins": the pinned tools in order, moved by dragging or from the keyboard (Space lifts and
// drops, the arrow keys move), removed, and added from the catalogue's suggestions.

import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { normaliseCatalog } from '../api/service';
import { catalogTools } from '../home/catalog';
import { addPin, MAX_PINS, movePin, removePin, type Pin } from '../home/pins';
import { dailyKeys, savePins, useCatalog, usePins } from '../home/queries';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import '../home/daily.css';

export default function EditPins() {
  const s = useServices();
  const qc = useQueryClient();
  const pinsQ = usePins();
  const catalogQ = useCatalog();
  const [lifted, setLifted] = useState<number | null>(null);
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [said, setSaid] = useState('');
  const pins = pinsQ.data ?? [];
  const tools = catalogTools(catalogQ.data?.data ?? normaliseCatalog({}));
  const known = new Set(tools.map((x) => x.id));

  // The list as last changed: two quick changes between draws each build on the one before.
  const latest = () => qc.getQueryData<Pin[]>(dailyKeys.pins) ?? pins;
  const apply = async (next: Pin[]) => {
    qc.setQueryData(dailyKeys.pins, next);
    if (!(await savePins(s, next))) void qc.invalidateQueries({ queryKey: dailyKeys.pins });
  };

  const move = (from: number, to: number) => {
    if (to < 0 || to >= pins.length || from === to) return;
    const next = movePin(pins, from, to);
    void apply(next);
    setLifted(to);
    setSaid(t('editpins.row.moved', { name: pins[from]!.name, pos: to + 1, total: pins.length }));
  };

  const onRowKey = (e: React.KeyboardEvent, i: number) => {
    if (e.key === ' ') {
      e.preventDefault();
      if (lifted === i) {
        setLifted(null);
        setSaid(t('editpins.row.dropped', { name: pins[i]!.name, pos: i + 1, total: pins.length }));
      } else {
        setLifted(i);
        setSaid(t('editpins.row.lifted', { name: pins[i]!.name, pos: i + 1, total: pins.length }));
      }
    } else if (lifted === i && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
      e.preventDefault();
      move(i, e.key === 'ArrowUp' ? i - 1 : i + 1);
      requestAnimationFrame(() => document.getElementById('pin-row-' + (e.key === 'ArrowUp' ? i - 1 : i + 1))?.focus());
    } else if (e.key === 'Escape' && lifted !== null) {
      setLifted(null);
    }
  };

  const add = (pin: Pin) => {
    const change = addPin(latest(), pin);
    if (!change.ok) {
      if (change.reason === 'full') s.notify.toasts.show({ kind: 'warning', code: 'editpins.err.full', title: t('editpins.err.full'), userInitiated: true });
      return;
    }
    void apply(change.pins);
  };
  const remove = (id: string) => {
    const change = removePin(latest(), id);
    if (change.ok) void apply(change.pins);
  };
  const done = async () => {
    if (await savePins(s, pins)) {
      s.notify.toasts.show({ kind: 'success', code: 'editpins.toast.saved', title: t('editpins.toast.saved'), userInitiated: true, duration: 2000 });
      s.navigate('/main');
    }
  };

  return (
    <section className="page daily-page" aria-labelledby="pins-title">
      <div className="daily-head">
        <h1 id="pins-title">{t('editpins.title')}</h1>
        <span data-testid="pins-count">{t('editpins.pinned.count', { n: pins.length, max: MAX_PINS })}</span>
      </div>
      <p className="muted">{t('editpins.help')}</p>
      <div aria-live="assertive" className="sr-only" data-testid="pins-live">
        {said}
      </div>
      <ol className="pin-rows" aria-label={t('editpins.title')}>
        {pins.map((p, i) => (
          <li
            key={p.id}
            id={'pin-row-' + i}
            className={'pin-row' + (lifted === i ? ' lifted' : '')}
            tabIndex={0}
            draggable
            aria-roledescription={t('editpins.row.role')}
            aria-label={t('editpins.row.label', { name: p.name, pos: i + 1, total: pins.length })}
            onKeyDown={(e) => onRowKey(e, i)}
            onDragStart={() => setDragFrom(i)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={() => {
              if (dragFrom !== null) move(dragFrom, i);
              setDragFrom(null);
              setLifted(null);
            }}
          >
            <span aria-hidden="true">⠿</span>
            <span className="grow">
              {p.name}
              {catalogQ.data && !known.has(p.id) && <small className="muted"> · {t('editpins.row.missing')}</small>}
            </span>
            <button type="button" onClick={() => remove(p.id)} aria-label={t('editpins.row.remove', { name: p.name })}>
              {t('editpins.remove')}
            </button>
          </li>
        ))}
      </ol>
      <section aria-labelledby="pins-suggest">
        <h2 id="pins-suggest">{t('editpins.suggest')}</h2>
        <div className="row-actions">
          {tools
            .filter((x) => !pins.some((p) => p.id === x.id))
            .map((x) => (
              <button type="button" key={x.id} onClick={() => add({ id: x.id, name: x.name })} aria-label={t('editpins.add', { name: x.name })}>
                + {x.name}
              </button>
            ))}
        </div>
      </section>
      <div className="row-actions">
        <button type="button" className="primary" onClick={() => void done()}>
          {t('editpins.done')}
        </button>
      </div>
    </section>
  );
}
