/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The launcher's version is written once, in the project line of the top CMakeLists.txt.
function launcherVersion(): string {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(orvane VERSION (\d+\.\d+\.\d+)/.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1]!;
}

// Relative asset URLs: the desktop shell serves dist/ from its own URI scheme, so the page
// must not assume it sits at the root of an http origin.
export default defineConfig({
  base: './',
  plugins: [react()],
  define: {
    __LAUNCHER_VERSION__: JSON.stringify(launcherVersion()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
