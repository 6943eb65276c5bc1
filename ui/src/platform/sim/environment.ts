// What the simulator takes from the browser page it runs in; tests give their own.

export interface SimEnvironment {
  isOnline(): boolean;
  /** Calls `onChange` whenever the browser goes on- or offline; returns the remover. */
  watchNetwork(onChange: () => void): () => void;
  /** Whether the page is on screen (the simulator's stand-in for the main window). */
  isPageVisible(): boolean;
  viewport(): { width: number; height: number };
  userAgent(): string;
  hardwareThreads(): number;
  /** Memory in GiB as the browser reports it, 0 when unknown. */
  memoryGiB(): number;
  /** Opens an address in a new browser tab; throws when the browser refuses. */
  openUrl(url: string): void;
  /** Asks for a folder path; null when the user cancels. */
  pickFolder(initialPath: string | null): string | null;
  /** Sets the page's hash route. */
  navigate(route: string): void;
  /** Shows a notification; throws when it cannot be shown. */
  notify(title: string, body: string, onClick: () => void): void;
  reload(): void;
}

type BrowserGlobals = typeof globalThis & {
  navigator?: Navigator & { deviceMemory?: number };
  document?: Document;
  location?: Location;
};

/** The environment of a real browser page; every part degrades quietly outside one. */
export function browserEnvironment(g: BrowserGlobals = globalThis as BrowserGlobals): SimEnvironment {
  return {
    isOnline: () => g.navigator?.onLine ?? true,
    watchNetwork(onChange) {
      if (typeof g.addEventListener !== 'function') return () => {};
      g.addEventListener('online', onChange);
      g.addEventListener('offline', onChange);
      return () => {
        g.removeEventListener('online', onChange);
        g.removeEventListener('offline', onChange);
      };
    },
    isPageVisible: () => (g.document ? g.document.visibilityState === 'visible' : true),
    viewport: () => ({ width: g.innerWidth ?? 0, height: g.innerHeight ?? 0 }),
    userAgent: () => g.navigator?.userAgent ?? '',
    hardwareThreads: () => g.navigator?.hardwareConcurrency ?? 0,
    memoryGiB: () => g.navigator?.deviceMemory ?? 0,
    openUrl(url) {
      if (typeof g.open !== 'function') throw new Error('no browser window to open links in');
      const opened = g.open(url, '_blank', 'noopener,noreferrer');
      // With "noopener" some browsers answer null even when the tab opened; only a thrown
      // error is a sure failure.
      void opened;
    },
    pickFolder(initialPath) {
      if (typeof g.prompt !== 'function') return null;
      const answer = g.prompt('Folder path', initialPath ?? '');
      return answer === null || answer.trim() === '' ? null : answer;
    },
    navigate(route) {
      if (g.location) g.location.hash = '#' + route;
    },
    notify(title, body, onClick) {
      const N = (g as { Notification?: typeof Notification }).Notification;
      if (N && N.permission === 'granted') {
        const n = new N(title, { body, silent: true });
        n.onclick = onClick;
        return;
      }
      // Without the browser's permission the console stands in for the notification centre.
      console.info('[platform] notification:', title, '-', body);
    },
    reload() {
      g.location?.reload();
    },
  };
}
