// Decides which OS notifications reach the core, with their limits and spacing.

export interface OsRequest {
  id: string;
  /** "update", "new-app", "urgent"; "other" is never shown. */
  kind: string;
  title: string;
  body: string;
  target?: string | null;
  securityFix?: boolean;
  /** Focus assist: the core does not report it, so callers say when it is on. */
  focusAssist?: boolean;
}

export interface OsGateContext {
  isMainVisible(): boolean;
  isPaused(): boolean;
  windowsSwitch(): boolean;
  show(n: { id: string; kind: string; title: string; body: string; target: string | null; important: boolean }): Promise<boolean>;
  onEvent?(e: { type: string; code?: string; reason?: string }): void;
  sleep?(ms: number): Promise<void>;
}

export const KIND_GAP_MS = 600_000;
export const HOUR_MS = 3_600_000;
export const HOURLY_MAX = 3;
export const SPACING_MS = 5_000;

export type OsOutcome = true | 'hidden' | 'kind' | 'paused' | 'switch' | 'focus' | 'kindLimit' | 'hourLimit' | 'refused' | 'failed';

export interface OsGate {
  /** True when shown, else the reason it was suppressed. */
  show(n: OsRequest): Promise<OsOutcome>;
}

export function createOsGate(ctx: OsGateContext): OsGate {
  const sleep = ctx.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const lastOfKind = new Map<string, number>();
  let nonUrgent: number[] = [];
  let lastShown = -Infinity;
  let chain: Promise<unknown> = Promise.resolve();

  function check(n: OsRequest, at: number): OsOutcome | null {
    const urgent = n.kind === 'urgent';
    if (n.kind === 'other') return 'kind';
    if (ctx.isMainVisible()) return 'hidden';
    if (n.focusAssist) return 'focus';
    if (ctx.isPaused() && !urgent && !n.securityFix) return 'paused';
    if (!ctx.windowsSwitch() && !urgent) return 'switch';
    const last = lastOfKind.get(n.kind);
    if (last !== undefined && at - last < KIND_GAP_MS) return 'kindLimit';
    if (!urgent) {
      nonUrgent = nonUrgent.filter((t) => at - t < HOUR_MS);
      if (nonUrgent.length >= HOURLY_MAX) return 'hourLimit';
    }
    return null;
  }

  async function run(n: OsRequest): Promise<OsOutcome> {
    const early = check(n, Date.now());
    if (early !== null) return early;
    const wait = lastShown + SPACING_MS - Date.now();
    if (wait > 0) {
      await sleep(wait);
      const late = check(n, Date.now());
      if (late !== null) return late;
    }
    const at = Date.now();
    let ok: boolean;
    try {
      ok = await ctx.show({
        id: n.id,
        kind: n.kind,
        title: n.title,
        body: n.body,
        target: n.target ?? null,
        important: n.kind === 'urgent' || n.securityFix === true,
      });
    } catch {
      return 'failed';
    }
    if (!ok) return 'refused';
    lastShown = at;
    lastOfKind.set(n.kind, at);
    if (n.kind !== 'urgent') nonUrgent.push(at);
    return true;
  }

  return {
    show(n) {
      // One at a time, so that the spacing holds between requests made together.
      const p = chain.then(() => run(n));
      chain = p.catch(() => undefined);
      return p.then((outcome) => {
        ctx.onEvent?.(outcome === true ? { type: 'popup.shown', code: n.id } : { type: 'popup.suppressed', code: n.id, reason: outcome });
        return outcome;
      });
    },
  };
}
