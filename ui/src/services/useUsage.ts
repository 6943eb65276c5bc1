// The account snapshot as a query, shared by the frame's widgets and the cloud and credit pages.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useServices, useSlice } from '../shell/context';
import { parseUsage, serviceKeys } from './usage';

export const USAGE_STALE_MS = 60_000;

export function useSignedInOnline(): { signedIn: boolean; online: boolean } {
  const s = useServices();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  return { signedIn, online };
}

export function useUsage() {
  const s = useServices();
  const { signedIn, online } = useSignedInOnline();
  return useQuery({
    queryKey: serviceKeys.usage(),
    enabled: signedIn && online,
    queryFn: async () => parseUsage(await s.api.get('/api/me/usage', { query: { range: '30d', tz: Intl.DateTimeFormat().resolvedOptions().timeZone } }), Date.now()),
    retry: false,
    staleTime: USAGE_STALE_MS,
  });
}

/** The current time, renewed every `everyMs`, for texts and rules that depend on it. */
export function useNow(everyMs = 60_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(h);
  }, [everyMs]);
  return now;
}
