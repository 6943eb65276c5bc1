// A component in a script of its own that can be asked for ahead of its first use.

import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

type Module<T> = { default: T };

export interface Preloadable<T extends ComponentType> {
  /** Loads the script once (again after a failure); every caller shares the one load. */
  load: () => Promise<Module<T>>;
  /** The component: it renders on its first pass once `load` has brought the script in. */
  Component: LazyExoticComponent<T>;
}

/**
 * React.lazy suspends on the first render of a component whatever its script's state: it only
 * learns of a loaded script through a `then` callback. When the script is already in, it is
 * handed an answer that calls back at once, so it renders without a pass of its fallback and
 * another render once the promise settles.
 */
function settled<V>(value: V): Promise<V> {
  const answer = { then: (onLoaded: (v: V) => unknown) => void onLoaded(value) };
  return answer as unknown as Promise<V>;
}

export function preloadable<T extends ComponentType>(loadScript: () => Promise<Module<T>>): Preloadable<T> {
  let pending: Promise<Module<T>> | null = null;
  let loaded: Module<T> | null = null;
  const load = () => {
    pending ??= loadScript().then(
      (m) => (loaded = m),
      (err: unknown) => {
        pending = null;
        throw err;
      },
    );
    return pending;
  };
  return { load, Component: lazy(() => (loaded ? settled(loaded) : load())) };
}
