#!/usr/bin/env node
'use strict';
// Starts the local stand-in of the web service on 127.0.0.1 and prints one JSON line
// {"base", "keyId", "publicKey", "caFile"} (and "demoAccount" when asked for, "suite" with a
// seed) to stdout once it listens. See README.md.

const path = require('node:path');
const { startService } = require('./lib/service');

const USAGE = `usage: node tools/devservice/server.js [--port N] [--state-dir DIR] [--http] [--demo-dir DIR] [--cors-origin ORIGIN]... [--demo-account EMAIL] [--suite-seed WORD]
  --port N         port on 127.0.0.1 (default 8765; 0 picks a free one)
  --state-dir DIR  where the signing key and the certificate are kept
                   (default .devservice at the top of the repository)
  --http           plain HTTP instead of HTTPS
  --demo-dir DIR   folder holding the built orvane-demoapp program
                   (default: a shell stand-in of it)
  --cors-origin O  another origin whose pages may call /api (repeatable)
  --demo-account EMAIL
                   an account of the /api endpoints with a fresh random password,
                   printed once in the start line (only its hash is kept)
  --suite-seed WORD
                   1 to 16 lower-case letters and digits: the suite's demo applications
                   get ids "<WORD>-notes", "<WORD>-sketch", ... and names ending in WORD
                   (catalogue, release tree, usage and reports alike)`;

function parseArgs(argv) {
  const options = {
    port: 8765,
    stateDir: path.resolve(__dirname, '..', '..', '.devservice'),
    plainHttp: false,
    demoDir: null,
    corsOrigins: [],
    demoAccount: null,
    suiteSeed: null,
  };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const takeValue = () => {
      if (value !== undefined) return value;
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--port': {
        const text = takeValue();
        const port = Number(text);
        if (!/^\d+$/.test(text) || port > 65535) throw new Error(`--port: ${JSON.stringify(text)} is not a port number from 0 to 65535`);
        options.port = port;
        break;
      }
      case '--state-dir':
        options.stateDir = path.resolve(takeValue());
        break;
      case '--demo-dir':
        options.demoDir = path.resolve(takeValue());
        break;
      case '--cors-origin': {
        const origin = takeValue();
        if (!/^[a-z][a-z0-9+.-]*:\/\/[^/\s]+$/i.test(origin)) throw new Error(`--cors-origin: ${JSON.stringify(origin)} is not an origin such as http://127.0.0.1:4173`);
        options.corsOrigins.push(origin);
        break;
      }
      case '--demo-account':
        options.demoAccount = takeValue();
        break;
      case '--suite-seed': {
        const seed = takeValue();
        if (!/^[a-z0-9]{1,16}$/.test(seed)) throw new Error(`--suite-seed: ${JSON.stringify(seed)} is not 1 to 16 lower-case letters and digits`);
        options.suiteSeed = seed;
        break;
      }
      case '--http':
        if (value !== undefined) throw new Error('--http takes no value');
        options.plainHttp = true;
        break;
      case '--help':
      case '-h':
        process.stdout.write(USAGE + '\n');
        process.exit(0);
        break;
      default:
        throw new Error(`unknown argument ${JSON.stringify(argv[i])}`);
    }
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`devservice: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  let running;
  try {
    running = await startService(options);
  } catch (err) {
    process.stderr.write(`devservice: ${err.message}\n`);
    process.exit(1);
  }
  const stop = () => running.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(
    JSON.stringify({
      base: running.base,
      keyId: running.keyId,
      publicKey: running.publicKey,
      caFile: running.caFile,
      updateKey: running.updateKey,
      ...(running.demoAccount ? { demoAccount: running.demoAccount } : {}),
      ...(options.suiteSeed !== null ? { suite: running.suite } : {}),
    }) + '\n',
  );
}

main();
