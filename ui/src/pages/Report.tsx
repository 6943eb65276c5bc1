// "/report": write a problem report (signed in or not) with system information, the log archive
// and attachments; a draft kept in the core; an outbox in the core while offline, sent when the
// network is back; and the reports already sent.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from 'react';
import { useBlocker, useSearchParams } from 'react-router-dom';
import { newActionKey } from '../api/client';
import { formatSize, t } from '../i18n/format';
import type { ReportOutboxItem } from '../platform';
import { ReportLists } from '../report/ReportLists';
import {
  addFiles,
  buildPayload,
  draftFresh,
  EMPTY_FORM,
  formHasContent,
  LIMITS,
  outboxAdmits,
  outboxSize,
  pastedName,
  sendFailure,
  SEVERITIES,
  isFixedSubject,
  reportSubjects,
  startSubject,
  STORE_KEYS,
  validateForm,
  type FileMeta,
  type OutboxReport,
  type ReportForm,
  type Severity,
  type SysInfoBlock,
} from '../report/rules';
import { outboxItemSize } from '../report/outbox';
import { clientId, collectLog, type CollectedLog, crashItemFor, rememberAnonReport, reportKeys, sendReport, sysInfoBlock } from '../report/send';
import { reportTasks } from '../report/tasks';
import { useAppNames } from '../apps/data';
import { useJobView } from '../apps/parts';
import { useServices, useSlice } from '../shell/context';
import '../services/services.css';

export const DRAFT_EVERY_MS = 30_000;

interface Draft {
  appId: string;
  category: Severity;
  title: string;
  description: string;
  attachLog: boolean;
  attachSysInfo: boolean;
}

/** A subject's name: an application's from the catalogue, the others' from the string table. */
function subjectLabel(id: string, appName: (id: string) => string): string {
  if (!isFixedSubject(id)) return appName(id);
  switch (id) {
    case 'launcher':
      return t('report.subject.launcher');
    case 'web-tools':
      return t('report.subject.webTools');
    case 'cloud':
      return t('report.subject.cloud');
    case 'credit':
      return t('report.subject.credit');
    default:
      return t('report.subject.other');
  }
}

const draftOf = (f: ReportForm): Draft => ({ appId: f.app, category: f.severity, title: f.title, description: f.description, attachLog: f.includeLog, attachSysInfo: f.includeSysInfo });

function formOf(d: unknown): ReportForm | null {
  if (d === null || typeof d !== 'object') return null;
  const x = d as Partial<Draft>;
  return {
    ...EMPTY_FORM,
    app: typeof x.appId === 'string' && reportSubjects([], x.appId).includes(x.appId) ? x.appId : EMPTY_FORM.app,
    severity: SEVERITIES.includes(x.category as Severity) ? (x.category as Severity) : EMPTY_FORM.severity,
    title: typeof x.title === 'string' ? x.title : '',
    description: typeof x.description === 'string' ? x.description : '',
    includeLog: x.attachLog === true,
    includeSysInfo: x.attachSysInfo !== false,
  };
}

export default function Report() {
  const s = useServices();
  const qc = useQueryClient();
  const [params] = useSearchParams();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  const crash = params.get('crash');
  const crashApp = crash !== null && crash !== '' && crash !== '1' ? crash : null;
  const paramApp = crashApp ?? params.get('app');
  const startApp = startSubject(reportSubjects([], paramApp), paramApp);
  const names = useAppNames(s);
  const installedApps = useJobView((v) => v.installed);
  const appName = (id: string) => names.identity(id, installedApps.find((a) => a.id === id)?.name).name;

  const [form, setForm] = useState<ReportForm>(() => ({ ...EMPTY_FORM, app: startApp, ...(crash !== null ? { title: t('report.crash.title'), includeLog: true } : {}) }));
  const [files, setFiles] = useState<FileMeta[]>([]);
  const [fieldError, setFieldError] = useState<{ field: string; key: string } | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [failure, setFailure] = useState<ReturnType<typeof sendFailure> | null>(null);
  const [done, setDone] = useState<{ kind: 'sent'; code: string | null } | { kind: 'queued' } | null>(null);
  const [busy, setBusy] = useState(false);
  const [crashSig, setCrashSig] = useState<{ item: ReportOutboxItem; signature: string } | null>(null);
  const [outboxTick, setOutboxTick] = useState(0);
  const key = useRef(newActionKey());
  const pasted = useRef(0);
  const titleRef = useRef<HTMLInputElement>(null);
  const descRef = useRef<HTMLTextAreaElement>(null);
  const justSent = useRef(false);
  const formRef = useRef(form);
  const filesRef = useRef(files);
  useEffect(() => {
    formRef.current = form;
    filesRef.current = files;
  });

  const hasContent = () => !justSent.current && formHasContent(formRef.current, filesRef.current.length);
  const saveDraft = useCallback(async () => {
    if (!hasContent()) return;
    await s.platform.reportDraftSave(draftOf(formRef.current) as never);
    await s.platform.storageSet(STORE_KEYS.draftAt, String(Date.now()));
  }, [s]);
  const clearDraft = useCallback(async () => {
    await Promise.all([s.platform.reportDraftClear(), s.platform.storageRemove(STORE_KEYS.draftAt)]).catch(() => {});
  }, [s]);

  // A stored draft is offered when the page opens without parameters.
  useEffect(() => {
    if ([...params.keys()].length > 0) return;
    let live = true;
    void (async () => {
      try {
        const [draft, at] = await Promise.all([s.platform.reportDraftLoad(), s.platform.storageGet(STORE_KEYS.draftAt)]);
        const restored = formOf(draft);
        if (!live || !restored || !draftFresh(at === null ? null : Number(at), Date.now())) return;
        s.notify.dialogs.open({
          code: 'D-00',
          title: t('report.draft.restore'),
          priority: 'decision',
          userInitiated: true,
          buttons: [
            { label: t('report.draft.decline'), name: 'decline', run: () => void clearDraft() },
            { label: t('report.draft.accept'), name: 'restore', primary: true, run: () => setForm(restored) },
          ],
        });
      } catch {
        // No draft to offer.
      }
    })();
    return () => {
      live = false;
    };
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The draft is kept every 30 s while the form has content.
  useEffect(() => {
    const h = setInterval(() => void saveDraft().catch(() => {}), DRAFT_EVERY_MS);
    return () => clearInterval(h);
  }, [saveDraft]);

  // Leaving a filled form: keep the draft, discard it, or stay.
  const blocker = useBlocker(({ currentLocation, nextLocation }) => currentLocation.pathname !== nextLocation.pathname && hasContent());
  useEffect(() => {
    if (blocker.state !== 'blocked') return;
    s.notify.dialogs.open({
      code: 'D-00',
      title: t('report.discard.title'),
      body: t('report.discard.body'),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('report.discard.stay'), name: 'stay', run: () => blocker.reset?.() },
        { label: t('report.discard.discard'), name: 'discard', run: () => void clearDraft().finally(() => blocker.proceed?.()) },
        { label: t('report.discard.keep'), name: 'keep', primary: true, run: () => void saveDraft().catch(() => {}).finally(() => blocker.proceed?.()) },
      ],
    });
  }, [blocker, s, clearDraft, saveDraft]);

  // System information for the chosen subject, and the log archive once it is asked for.
  // Only an application subject has versions and a log folder of its own.
  const subjectApp = isFixedSubject(form.app) ? null : form.app;
  const sysQuery = useQuery({ queryKey: ['report', 'sysinfo', form.app], queryFn: () => sysInfoBlock(s.platform, subjectApp), retry: false, staleTime: 5 * 60_000 });
  const sys: SysInfoBlock | null = sysQuery.data ?? null;
  const logQuery = useQuery({ queryKey: ['report', 'log', form.app], enabled: form.includeLog, queryFn: () => collectLog(s.platform, subjectApp), retry: false, staleTime: 5 * 60_000 });
  const log: { state: 'idle' | 'busy' | 'error' } | { state: 'ready'; zip: CollectedLog } = !form.includeLog
    ? { state: 'idle' }
    : logQuery.data
      ? { state: 'ready', zip: logQuery.data }
      : logQuery.isError
        ? { state: 'error' }
        : { state: 'busy' };

  // The crash an application queued: its own signature travels with the report.
  useEffect(() => {
    if (crash === null) return;
    void s.platform
      .reportOutboxList()
      .then((items) => setCrashSig(crashItemFor(items, form.app)))
      .catch(() => setCrashSig(null));
  }, [s, crash, form.app, outboxTick]);

  // The outbox's sender runs with the main page's background work; the page sends what waits
  // when it opens and shows what the runs and the claim changed.
  useEffect(() => {
    const tasks = reportTasks(s);
    const off = tasks.changed(() => {
      setOutboxTick((n) => n + 1);
      void qc.invalidateQueries({ queryKey: reportKeys.list() });
      void qc.invalidateQueries({ queryKey: reportKeys.anon() });
    });
    void tasks.sendOutbox();
    return off;
  }, [s, qc]);

  const set = <K extends keyof ReportForm>(k: K, v: ReportForm[K]) => {
    setForm((f) => ({ ...f, [k]: v }));
    if (fieldError?.field === k) setFieldError(null);
  };

  const takeFiles = (added: FileMeta[]) => {
    const r = addFiles(files, added);
    setFiles(r.files);
    setFileError(r.error);
  };

  const onPaste = (e: ClipboardEvent) => {
    const images = [...e.clipboardData.items].filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    takeFiles(
      images.map((i) => {
        const f = i.getAsFile();
        pasted.current += 1;
        return { name: pastedName(t('report.attach.pasted'), pasted.current, i.type), size: f?.size ?? 0, type: i.type };
      }),
    );
  };

  const reset = () => {
    key.current = newActionKey();
    setForm({ ...EMPTY_FORM });
    setFiles([]);
    setFailure(null);
    setFieldError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setFailure(null);
    const invalid = validateForm(form);
    setFieldError(invalid);
    if (invalid) {
      (invalid.field === 'title' ? titleRef : descRef).current?.focus();
      return;
    }
    setBusy(true);
    try {
      const anonId = signedIn ? null : await clientId(s.platform);
      const payload = buildPayload(form, { signedIn, clientId: anonId, sysInfo: sys, crashSignature: crashSig?.signature ?? null, relatedCode: null });
      const logZip = form.includeLog && log.state === 'ready' && new TextEncoder().encode(log.zip.text).length <= LIMITS.logBytes ? log.zip : null;
      const report: OutboxReport = {
        idempotencyKey: key.current,
        payload,
        includeLog: logZip !== null,
        logText: logZip ? logZip.text : null,
        log: logZip ? { name: logZip.name, sizeBytes: logZip.sizeBytes, hours: logZip.hours } : null,
        title: payload.title,
        app: payload.app,
        signedIn,
        attachments: files,
      };
      if (!s.app.getState().online) {
        const json = JSON.stringify(report);
        const items = await s.platform.reportOutboxList();
        if (!outboxAdmits(items.map((i) => outboxItemSize(i.json)), outboxSize(json, files))) {
          setFailure({ key: 'report.err.040', detail: null, danger: false });
          return;
        }
        await s.platform.reportEnqueue(json);
        setDone({ kind: 'queued' });
      } else {
        let answer: Awaited<ReturnType<typeof sendReport>> | null = null;
        try {
          answer = await sendReport(s.api, report);
        } catch (err) {
          // The service has this key already: the report arrived before.
          if (!(err && typeof err === 'object' && (err as { status?: number }).status === 409)) throw err;
        }
        await rememberAnonReport(s.platform, report, answer);
        setDone({ kind: 'sent', code: answer?.code ?? null });
        void qc.invalidateQueries({ queryKey: reportKeys.list() });
        void qc.invalidateQueries({ queryKey: reportKeys.anon() });
      }
      if (crashSig) await s.platform.reportOutboxRemove(crashSig.item.localId).catch(() => {});
      justSent.current = true;
      await clearDraft();
      reset();
      setOutboxTick((n) => n + 1);
    } catch (err) {
      setFailure(sendFailure(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="page services-page report" onPaste={onPaste}>
      <h1>{t('report.title')}</h1>
      {done?.kind === 'sent' && (
        <div className="card notice" role="status" data-testid="report-sent">
          <h2>{t('report.sent.title')}</h2>
          <p>{t('report.sent.body', { code: done.code ?? '—' })}</p>
          <button type="button" onClick={() => ((justSent.current = false), setDone(null))}>
            {t('report.new')}
          </button>
        </div>
      )}
      {done?.kind === 'queued' && (
        <div className="card notice" role="status" data-testid="report-queued">
          <p>{t('report.offline.queued')}</p>
          <button type="button" onClick={() => ((justSent.current = false), setDone(null))}>
            {t('report.new')}
          </button>
        </div>
      )}
      {!done && (
        <form className="card report-form" onSubmit={(e) => void submit(e)} noValidate>
          {!online && <p className="notice">{t('report.offline.note')}</p>}
          <div className="row">
            <label>
              {t('report.subject')}{' '}
              <select name="app" value={form.app} onChange={(e) => set('app', e.target.value)}>
                {reportSubjects(names.suite, form.app).map((id) => (
                  <option key={id} value={id}>
                    {subjectLabel(id, appName)}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t('report.severity')}{' '}
              <select name="severity" value={form.severity} onChange={(e) => set('severity', e.target.value as Severity)}>
                {SEVERITIES.map((v) => (
                  <option key={v} value={v}>
                    {t(`report.severity.${v}`)}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <label className="block">
            {t('report.field.title')}
            <input ref={titleRef} name="title" value={form.title} maxLength={LIMITS.titleMax + 20} onChange={(e) => set('title', e.target.value)} aria-invalid={fieldError?.field === 'title'} />
          </label>
          {fieldError?.field === 'title' && (
            <p className="error" role="alert">
              {t(fieldError.key)}
            </p>
          )}
          <ReportLists.SimilarHint title={form.title} />
          <label className="block">
            {t('report.field.desc')}
            <textarea ref={descRef} name="description" rows={6} value={form.description} onChange={(e) => set('description', e.target.value)} aria-invalid={fieldError?.field === 'description'} />
          </label>
          <p className="muted">{t('report.field.count', { count: form.description.trim().length, max: LIMITS.descriptionMax })}</p>
          {fieldError?.field === 'description' && (
            <p className="error" role="alert">
              {t(fieldError.key)}
            </p>
          )}

          <fieldset>
            <legend>{t('report.attach.title')}</legend>
            <label className="switch">
              <input type="checkbox" name="includeSysInfo" checked={form.includeSysInfo} onChange={(e) => set('includeSysInfo', e.target.checked)} />
              {t('report.sysinfo.include')}
            </label>
            {form.includeSysInfo && sys && (
              <p className="muted" data-testid="sysinfo">
                {t('report.sysinfo.summary', { os: sys.windows, launcher: sys.launcher, ram: sys.ramGB, gpu: sys.gpu })}
              </p>
            )}
            <label className="switch">
              <input type="checkbox" name="includeLog" checked={form.includeLog} onChange={(e) => set('includeLog', e.target.checked)} />
              {t('report.log.include')}
            </label>
            {form.includeLog && (
              <p className={log.state === 'error' ? 'error' : 'muted'} data-testid="log-state">
                {log.state === 'busy' && t('report.log.busy')}
                {log.state === 'error' && t('report.log.error')}
                {log.state === 'ready' &&
                  t('report.log.ready', { name: log.zip.name, size: formatSize(new TextEncoder().encode(log.zip.text).length), hours: log.zip.hours })}
                {log.state === 'ready' && log.zip.truncated && <> {t('report.log.truncated')}</>}
              </p>
            )}
            {form.includeLog && log.state === 'ready' && (
              <details className="log-preview">
                <summary>{t('report.log.preview')}</summary>
                <pre data-testid="log-preview">{log.zip.text === '' ? t('report.log.empty') : log.zip.text}</pre>
              </details>
            )}
            {crash !== null && <p className="muted">{crashSig ? t('report.crash.attached') : t('report.crash.none')}</p>}
            <label className="block">
              {t('report.attach.files')}
              <input
                type="file"
                name="files"
                multiple
                accept={'.png,.jpg,.jpeg,.webp,.gif,.mp4,.txt,.log,.zip'}
                onChange={(e) => {
                  takeFiles([...(e.target.files ?? [])].map((f) => ({ name: f.name, size: f.size, type: f.type })));
                  e.target.value = '';
                }}
              />
            </label>
            <p className="muted">{t('report.attach.hint')}</p>
            {fileError && (
              <p className="error" role="alert">
                {t('report.err.' + fileError.slice(-3))}
              </p>
            )}
            <ul className="rows">
              {files.map((f, i) => (
                <li key={`${f.name}-${i}`}>
                  <span className="grow">{f.name}</span>
                  <span className="muted">{formatSize(f.size)}</span>
                  <button type="button" onClick={() => setFiles(files.filter((_, j) => j !== i))} aria-label={t('report.attach.remove', { name: f.name })}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
            <p className="muted" data-testid="upload-what">
              {t('report.upload.what')}
            </p>
          </fieldset>

          {signedIn && (
            <fieldset>
              <legend>{t('report.consent.title')}</legend>
              <label className="switch">
                <input type="checkbox" checked={form.consentEmail} onChange={(e) => set('consentEmail', e.target.checked)} />
                {t('report.consent.email')}
              </label>
              <label className="switch">
                <input type="checkbox" checked={form.consentPhone} onChange={(e) => set('consentPhone', e.target.checked)} />
                {t('report.consent.phone')}
              </label>
            </fieldset>
          )}
          {!signedIn && <p className="muted">{t('report.anonymous')}</p>}

          {failure && (
            <p className={failure.danger ? 'error danger' : 'error'} role="alert" data-testid="report-error">
              {t(failure.key)}
              {failure.detail && <> {t(failure.detail)}</>}
            </p>
          )}
          <div className="row">
            <button type="submit" className="primary" disabled={busy || log.state === 'busy'}>
              {busy ? t('report.sending') : online ? t('report.send') : t('report.queue')}
            </button>
          </div>
        </form>
      )}
      <ReportLists outboxTick={outboxTick} onOutboxChanged={() => setOutboxTick((n) => n + 1)} openId={params.get('id')} />
    </section>
  );
}
