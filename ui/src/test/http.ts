// A scripted fetch for the web-service client's tests.

export interface SeenRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  signal?: AbortSignal;
}

export type Answer = { status: number; body?: unknown; headers?: Record<string, string>; statusText?: string } | Error;

/** Answers requests from `route(request)`; every request is kept in `seen`. */
export function scriptedFetch(route: (r: SeenRequest) => Answer | Promise<Answer>) {
  const seen: SeenRequest[] = [];
  const fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const r: SeenRequest = {
      url: String(input),
      method: init?.method ?? 'GET',
      headers: { ...(init?.headers as Record<string, string>) },
      body: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
      signal: init?.signal ?? undefined,
    };
    seen.push(r);
    if (init?.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const a = await route(r);
    if (a instanceof Error) throw a;
    const text = a.body === undefined ? '' : typeof a.body === 'string' ? a.body : JSON.stringify(a.body);
    return new Response(a.status === 204 ? null : text, { status: a.status, headers: a.headers, statusText: a.statusText ?? '' });
  }) as typeof globalThis.fetch;
  return { fetch, seen };
}
