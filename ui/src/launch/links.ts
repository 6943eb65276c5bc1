// Deep links the page acts on: sign-in returns, password resets and launch links.

export type DeepLink =
  | { kind: 'auth'; url: string; params: URLSearchParams }
  | { kind: 'reset'; url: string; params: URLSearchParams }
  | { kind: 'launch'; url: string; appId: string; args: string[] }
  | { kind: 'invalid'; url: string };

export const MAX_LAUNCH_ARGS = 16;
export const MAX_ARG_LENGTH = 1024;

/** Id of a launch link: a lower-case letter or digit, then up to 63 of a-z 0-9 . _ -, no "..". */
export function isLaunchId(id: string): boolean {
  return /^[a-z0-9][a-z0-9._-]{0,63}$/.test(id) && !id.includes('..');
}

/** An argument may not look like an option or a path of its own: no leading "-", "/" or "\". */
export function isLaunchArg(arg: string): boolean {
  const n = Array.from(arg).length;
  return n >= 1 && n <= MAX_ARG_LENGTH && !/^[-/\\]/.test(arg);
}

function splitQuery(rest: string): [string, string] {
  const q = rest.indexOf('?');
  return q < 0 ? [rest, ''] : [rest.slice(0, q), rest.slice(q + 1)];
}

/** Launch-link arguments: the valid "arg" values, at most 16. */
export function launchArgs(params: URLSearchParams): string[] {
  return params.getAll('arg').filter(isLaunchArg).slice(0, MAX_LAUNCH_ARGS);
}

export function parseDeepLink(url: string): DeepLink {
  const m = /^orvane:\/\/([^/?#]*)(.*)$/i.exec(url.trim());
  if (!m) return { kind: 'invalid', url };
  const host = m[1]!.toLowerCase();
  const [pathPart, query] = splitQuery(m[2]!.replace(/#.*$/, ''));
  const params = new URLSearchParams(query);
  if (host === 'auth' && (pathPart === '' || pathPart === '/')) return { kind: 'auth', url, params };
  if (host === 'reset' && (pathPart === '' || pathPart === '/')) return { kind: 'reset', url, params };
  if (host === 'launch' && pathPart.startsWith('/')) {
    let id: string;
    try {
      id = decodeURIComponent(pathPart.slice(1));
    } catch {
      return { kind: 'invalid', url };
    }
    id = id.replace(/\/+$/, '');
    if (!isLaunchId(id)) return { kind: 'invalid', url };
    return { kind: 'launch', url, appId: id, args: launchArgs(params) };
  }
  return { kind: 'invalid', url };
}
