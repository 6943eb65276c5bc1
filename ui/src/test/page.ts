// A page's services over the simulator and a scripted web service, for tests.

import { vi } from 'vitest';
import { createPlatform } from '../platform/platform';
import { createSimulator, type Simulator } from '../platform/sim/simulator';
import { createServices, type Services } from '../shell/services';
import { MemoryStorage } from './fakes';
import { scriptedFetch, type SeenRequest, type Answer } from './http';

export function simEnvironment(state = { online: true, visible: true }) {
  return {
    isOnline: () => state.online,
    watchNetwork: () => () => {},
    isPageVisible: () => state.visible,
    viewport: () => ({ width: 1200, height: 800 }),
    userAgent: () => 'test',
    hardwareThreads: () => 4,
    memoryGiB: () => 8,
    openUrl: vi.fn(),
    pickFolder: () => null,
    navigate: vi.fn(),
    notify: vi.fn(),
    reload: vi.fn(),
  };
}

export interface TestPage {
  sim: Simulator;
  services: Services;
  seen: SeenRequest[];
  storage: MemoryStorage;
  navigated: string[];
}

/** Services of a main page on a fresh simulator; `route` answers the web service. */
export function testPage(route: (r: SeenRequest) => Answer | Promise<Answer> = () => ({ status: 404 }), options: { role?: 'main' | 'panel'; storage?: MemoryStorage; visible?: boolean } = {}): TestPage {
  const storage = options.storage ?? new MemoryStorage();
  const sim = createSimulator({
    storage,
    environment: simEnvironment({ online: true, visible: options.visible ?? true }),
    manualJobs: true,
    console: { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} },
  });
  const http = scriptedFetch(route);
  const services = createServices(createPlatform('web', sim), { role: options.role ?? 'main', apiBase: 'https://svc.example', fetch: http.fetch, local: storage });
  const navigated: string[] = [];
  services.setNavigator((r) => navigated.push(r));
  return { sim, services, seen: http.seen, storage, navigated };
}
