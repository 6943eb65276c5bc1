/// <reference types="node" />
// Builds the floor page (main.ts) into ORVANE_FLOOR_OUT, as the interface is built: relative
// addresses, one first script.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: './',
  logLevel: 'error',
  build: {
    outDir: process.env.ORVANE_FLOOR_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: false,
    rolldownOptions: { output: { charset: 'ascii' } },
  },
});
