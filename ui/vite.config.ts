/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The launcher's version is written once, in the project line of the top CMakeLists.txt.
function launcherVersion(): string {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(orvane VERSION (\d+\.\d+\.\d+)/.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1]!;
}

/**
 * Fails the build when the first script (the entry chunk) holds one of `modules`: scripts that
 * only some pages need and that must load on their own, after the first page.
 */
export function keepOutOfFirstScript(modules: readonly string[]): Plugin {
  const paths = modules.map((m) => fileURLToPath(new URL(m, import.meta.url)));
  return {
    name: 'keep-out-of-first-script',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk' || !chunk.isEntry) continue;
        const held = modules.filter((_m, i) => chunk.moduleIds.includes(paths[i]!));
        if (held.length > 0) this.error(`the first script ${chunk.fileName} holds ${held.join(', ')}, which must load on demand`);
      }
    },
  };
}

/**
 * Fails the build when a script holds a character outside ASCII: the web view keeps a script's
 * source at two bytes a character as soon as one character needs them.
 */
export function keepScriptsAscii(): Plugin {
  return {
    name: 'keep-scripts-ascii',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        const at = chunk.code.search(/[\u0080-\uffff]/);
        if (at >= 0) this.error(`${chunk.fileName} holds a character outside ASCII: ${JSON.stringify(chunk.code.slice(Math.max(0, at - 20), at + 20))}`);
      }
    },
  };
}

// Relative asset URLs: the desktop shell serves dist/ from its own URI scheme, so the page
// must not assume it sits at the root of an http origin.
export default defineConfig({
  base: './',
  // The simulator serves only pages outside the desktop shell; the English texts load when chosen.
  plugins: [react(), keepOutOfFirstScript(['./src/platform/sim/simulator.ts', './src/i18n/en.ts']), keepScriptsAscii()],
  define: {
    __LAUNCHER_VERSION__: JSON.stringify(launcherVersion()),
  },
  build: {
    // A build of the program names a folder of its own (config/build-ui.cmake).
    outDir: process.env.ORVANE_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // A page's script is fetched by its import alone: a preload link beside it would fetch it a
    // second time from the shell's scheme. Stylesheets of a page are still loaded with it.
    modulePreload: false,
    rolldownOptions: {
      // Texts outside ASCII (the Vietnamese table) are written as escapes, so that every script
      // is plain ASCII: the web view keeps such a source at one byte a character instead of two.
      output: { charset: 'ascii' },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
