import { useEffect, useState } from 'react';
import { LISTENED_EVENTS, isPlatformError, type Platform } from './platform';

const KIND_LABEL: Record<Platform['kind'], string> = {
  native: 'native (desktop shell bridge)',
  web: 'web (in-page simulator)',
};

const MAX_EVENTS = 10;

interface ReceivedEvent {
  seq: number;
  at: string;
  name: string;
  payload: string;
}

type Answer =
  | { state: 'idle' }
  | { state: 'waiting' }
  | { state: 'ok'; text: string }
  | { state: 'error'; code: string; message: string };

/** A check page for the platform: which kind is active, one command, and the latest events. */
export function App({ platform }: { platform: Platform }) {
  const [answer, setAnswer] = useState<Answer>({ state: 'idle' });
  const [events, setEvents] = useState<ReceivedEvent[]>([]);

  useEffect(() => {
    let seq = 0;
    const offs = LISTENED_EVENTS.map((name) =>
      platform.on(name, (payload) => {
        seq += 1;
        const entry: ReceivedEvent = {
          seq,
          at: new Date().toLocaleTimeString('vi'),
          name,
          payload: JSON.stringify(payload),
        };
        setEvents((list) => [entry, ...list].slice(0, MAX_EVENTS));
      }),
    );
    return () => offs.forEach((off) => off());
  }, [platform]);

  async function readSettings() {
    setAnswer({ state: 'waiting' });
    try {
      const settings = await platform.settingsGet();
      setAnswer({ state: 'ok', text: JSON.stringify(settings, null, 2) });
    } catch (err) {
      setAnswer(
        isPlatformError(err)
          ? { state: 'error', code: err.code, message: err.message }
          : { state: 'error', code: 'E-SYS-000', message: String(err) },
      );
    }
  }

  return (
    <main className="check">
      <h1>orvane</h1>
      <p>
        Platform: <strong data-testid="platform-kind">{KIND_LABEL[platform.kind]}</strong>
      </p>

      <section>
        <button type="button" onClick={readSettings} disabled={answer.state === 'waiting'}>
          Read settings (platform_settings_get)
        </button>
        {answer.state === 'ok' && <pre data-testid="answer">{answer.text}</pre>}
        {answer.state === 'error' && (
          <p role="alert" data-testid="answer-error">
            <code>{answer.code}</code> {answer.message}
          </p>
        )}
      </section>

      <section>
        <h2>Last events</h2>
        {events.length === 0 ? (
          <p>No event yet.</p>
        ) : (
          <ol className="events">
            {events.map((e) => (
              <li key={e.seq}>
                <time>{e.at}</time> <code>platform://{e.name}</code> <code>{e.payload}</code>
              </li>
            ))}
          </ol>
        )}
      </section>
    </main>
  );
}
