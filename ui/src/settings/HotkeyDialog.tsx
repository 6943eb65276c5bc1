// The hotkey dialog: captures one key combination, refuses the ones the desktop keeps or the
// core cannot read, and registers it with the core before it is kept.

import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import { comboText } from '../shell/hotkey';
import { captureKey, isSuperKey, type Capture } from './hotkeyCapture';
import { PAGE_DEFAULTS } from './defaults';

export function HotkeyDialog({ current, onDone }: { current: string; onDone: (saved: string | null) => void }) {
  const s = useServices();
  const [capture, setCapture] = useState<Capture | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const superHeld = useRef(false);
  useEffect(() => box.current?.focus(), []);

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
      e.preventDefault();
      onDone(null);
      return;
    }
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) return; // keep Tab for moving focus
    e.preventDefault();
    if (isSuperKey(e)) superHeld.current = true;
    setError(null);
    setCapture(captureKey({ key: e.key, code: e.code, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey, metaKey: e.metaKey || superHeld.current }));
  };
  const onKeyUp = (e: React.KeyboardEvent) => {
    if (isSuperKey(e)) superHeld.current = false;
  };

  const combo = capture?.kind === 'combo' ? capture.combo : null;
  const save = async (text: string) => {
    setBusy(true);
    setError(null);
    try {
      const r = await s.platform.registerHotkey(text);
      if (r.registered) onDone(text);
      else setError(r.conflict ? t('set.err.001') : t('set.hotkey.unreadable'));
    } catch {
      setError(t('set.err.001'));
    } finally {
      setBusy(false);
    }
  };

  const refusal = capture?.kind === 'refused' ? t('set.hotkey.' + capture.reason, { combo: comboText(capture.combo) }) : null;
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="hotkey-title">
        <h2 id="hotkey-title">{t('set.hotkey.title')}</h2>
        <p>{t('set.hotkey.help', { combo: comboText(current) })}</p>
        <div ref={box} tabIndex={0} role="textbox" aria-label={t('set.hotkey.capture')} className="tile" onKeyDown={onKey} onKeyUp={onKeyUp} data-testid="hotkey-capture">
          <strong>{capture ? (capture.kind === 'partial' ? capture.text + '+…' : comboText(capture.combo)) : t('set.hotkey.press')}</strong>
        </div>
        {refusal && (
          <p className="error" role="alert">
            {refusal}
          </p>
        )}
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={() => void save(PAGE_DEFAULTS['quick.hotkey'])} disabled={busy}>
            {t('set.hotkey.reset')}
          </button>
          <button type="button" onClick={() => onDone(null)}>
            {t('common.cancel')}
          </button>
          <button type="button" className="primary" disabled={combo === null || busy} onClick={() => combo && void save(combo)}>
            {t('set.hotkey.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
