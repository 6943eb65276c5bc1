// React access to the page's services and their stores.

import { createContext, useContext } from 'react';
import { useStore, type StoreApi } from 'zustand';
import type { Services } from './services';

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const s = useContext(ServicesContext);
  if (!s) throw new Error('useServices outside the services provider');
  return s;
}

export function useSlice<T, U>(store: StoreApi<T>, pick: (state: T) => U): U {
  return useStore(store, pick);
}
