// The launch operation behind every open button and launch link.

import { isApiError } from '../api/errors';
import type { Session } from '../api/session';
import type { ServiceCalls } from '../api/service';
import { t } from '../i18n/format';
import type { NotifyRuntime } from '../notify/runtime';
import type { Platform } from '../platform';
import type { AppStore, PendingLaunch } from '../shell/appStore';

export const ENV_ARG = '--env=prod';
export const TOKEN_ARG = '--auth-token=';
const EXE_MISSING = new Set(['E-MAIN-001', 'E-INST-010']);

export interface LaunchDeps {
  platform: Platform;
  session: Session;
  service: () => ServiceCalls;
  notify: NotifyRuntime;
  app: AppStore;
  navigate: (route: string) => void;
}

/** The one text of a failed launch (toast and row alike): the program is missing (repair it), or it did not start. */
export function launchProblemKey(code: string): 'main.err.exeMissing' | 'main.err.spawn' {
  return EXE_MISSING.has(code) ? 'main.err.exeMissing' : 'main.err.spawn';
}

export type LaunchOutcome = 'launched' | 'signin' | 'failed';

/** Remembers a launch until sign-in and moves the page to the sign-in page. */
export function deferToSignIn(deps: LaunchDeps, launch: PendingLaunch): LaunchOutcome {
  deps.app.setState({ pendingLaunch: launch });
  deps.notify.toasts.show({ kind: 'info', code: 'gate.login', title: t('gate.login.title'), userInitiated: true });
  deps.navigate('/signin');
  return 'signin';
}

export async function launchApp(deps: LaunchDeps, launch: PendingLaunch): Promise<LaunchOutcome> {
  return (await launchAppWithCode(deps, launch)).outcome;
}

/** The launch operation, also answering the failure's code (the installed page shows its text on the row). */
export async function launchAppWithCode(deps: LaunchDeps, launch: PendingLaunch): Promise<{ outcome: LaunchOutcome; code?: string }> {
  const args = [...launch.args, ENV_ARG];
  if (deps.session.isSignedIn()) {
    try {
      const { token } = await deps.service().launchToken(launch.appId);
      args.push(TOKEN_ARG + token);
    } catch (err) {
      if (isApiError(err) && err.status === 401 && !deps.session.isSignedIn()) return { outcome: deferToSignIn(deps, launch) };
      deps.notify.toasts.show({ kind: 'warning', code: 'main.err.launchToken', title: t('main.err.launchToken'), dedupeKey: 'launch-token' });
    }
  }
  let code: string | undefined;
  try {
    const result = await deps.platform.launchApp(launch.appId, { args });
    if (result.ok) return { outcome: 'launched' };
    code = result.errorCode ?? 'E-MAIN-002';
  } catch {
    code = 'E-MAIN-002';
  }
  deps.notify.toasts.show({
    kind: 'error',
    code,
    title: t(launchProblemKey(code)),
    dedupeKey: 'launch:' + launch.appId,
    actions: EXE_MISSING.has(code) ? [{ label: t('main.err.repair'), name: 'repair', run: () => deps.navigate('/installed') }] : undefined,
  });
  return { outcome: 'failed', code };
}

/** A launch link's launch: signed in it runs, else it waits for sign-in. */
export function launchFromLink(deps: LaunchDeps, launch: PendingLaunch): Promise<LaunchOutcome> {
  if (!deps.session.isSignedIn()) return Promise.resolve(deferToSignIn(deps, launch));
  return launchApp(deps, launch);
}
