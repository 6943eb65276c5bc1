// Credit and cloud alerts from the account snapshot.

import { formatNumber, GIB, t } from '../i18n/format';
import { readLocal, writeLocal, type LocalStore } from './local';
import type { NotifyRuntime } from './runtime';
import { ONE_DAY_MS } from './runtime';

export const USAGE_MEMO_KEY = 'orvane.popup.usageMemo.v1';
export const CLOUD_MEMO_KEY = USAGE_MEMO_KEY + '.cloud';
const WEEK_MS = 7 * ONE_DAY_MS;

export type CloudLevel = 'none' | 'warn80' | 'warn95' | 'full';

export function cloudLevel(used: number, quota: number): CloudLevel {
  if (quota <= 0) return 'none';
  if (used >= quota) return 'full';
  const share = used / quota;
  if (share >= 0.95) return 'warn95';
  if (share >= 0.8) return 'warn80';
  return 'none';
}

export interface UsageInput {
  balance: number;
  lowThreshold?: number;
  lowAlertOn: boolean;
  cloudUsed: number;
  cloudQuota: number;
  /** The credit page is open (no top-up toast there). */
  creditPageOpen: boolean;
}

interface CreditMemo {
  armed: boolean;
  firedAt: number | null;
  lastBalance: number | null;
}

export function createUsageAlerts(runtime: NotifyRuntime, storage: LocalStore | null, navigate: (r: string) => void) {
  function check(u: UsageInput): void {
    const memo = readLocal<CreditMemo>(storage, USAGE_MEMO_KEY, { armed: true, firedAt: null, lastBalance: null }, (v) => v !== null && typeof v === 'object');
    const threshold = u.lowThreshold && u.lowThreshold > 0 ? u.lowThreshold : 20;
    if (memo.lastBalance !== null && u.balance > memo.lastBalance && !u.creditPageOpen) {
      runtime.toasts.show({
        kind: 'success',
        code: 'T-17',
        title: t('pop.t17.title', { amount: formatNumber(u.balance - memo.lastBalance) }),
        body: t('pop.t17.body', { balance: formatNumber(u.balance) }),
        actions: [{ label: t('common.view'), name: 'view', run: () => navigate('/credit') }],
      });
    }
    memo.lastBalance = u.balance;
    if (u.balance > threshold * 1.5) memo.armed = true;
    if (u.lowAlertOn && u.balance > 0 && u.balance <= threshold) {
      const due = memo.armed || memo.firedAt === null || Date.now() - memo.firedAt >= WEEK_MS;
      if (due) {
        const shown = runtime.toasts.show({
          kind: 'warning',
          code: 'T-08',
          title: t('pop.t08.title', { balance: formatNumber(u.balance) }),
          pausable: true,
          duration: 30_000,
          snoozeKey: 'credit-low',
          actions: [
            { label: t('pop.t08.topup'), name: 'topup', run: () => navigate('/credit') },
            { label: t('common.later'), name: 'later', run: () => runtime.snooze('credit-low', ONE_DAY_MS) },
          ],
        });
        if (shown.shown) {
          memo.armed = false;
          memo.firedAt = Date.now();
        }
      }
    }
    writeLocal(storage, USAGE_MEMO_KEY, memo);

    const level = cloudLevel(u.cloudUsed, u.cloudQuota);
    const cloud = readLocal<{ armed: boolean }>(storage, CLOUD_MEMO_KEY, { armed: true }, (v) => v !== null && typeof v === 'object');
    if (level === 'none' || level === 'warn80') cloud.armed = true;
    else if (level === 'warn95' && cloud.armed) {
      const percent = Math.floor((u.cloudUsed / u.cloudQuota) * 100);
      const free = formatNumber(Math.max(0, u.cloudQuota - u.cloudUsed) / GIB, 1);
      const shown = runtime.toasts.show({
        kind: 'warning',
        code: 'T-09',
        title: t('pop.t09.title', { percent }),
        body: t('pop.t09.body', { free }),
        pausable: true,
        duration: 30_000,
        actions: [
          { label: t('pop.t09.upgrade'), name: 'upgrade', run: () => navigate('/cloud') },
          { label: t('pop.t09.cleanTrash'), name: 'cleanTrash', run: () => navigate('/cloud') },
        ],
      });
      if (shown.shown) cloud.armed = false;
    }
    writeLocal(storage, CLOUD_MEMO_KEY, cloud);
  }
  return { check };
}
