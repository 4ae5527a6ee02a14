// Shared helpers of the browser tests: Debian's chromium driven by
// playwright-core (never a downloaded browser), the program's servers on
// 127.0.0.1, and a small runner whose last line is "N passed, N failed".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error('FAIL: playwright-core is missing; scripts/install-deps installs it (npm ci in demo/tests/browser)');
  process.exit(1);
}

export const CHROMIUM = '/usr/bin/chromium';
// Without the background-networking flags chromium keeps trying to reach
// hosts of its own, which this machine's closed network refuses.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
  // A synthetic camera that needs no permission prompt, for the QR scanner.
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
];

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    console.error(`FAIL: ${CHROMIUM} is missing; scripts/install-deps installs Debian's chromium`);
    process.exit(1);
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` (async, from Node's side) until it returns a truthy value;
// throws with `what` after `ms`.
export async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
    await sleep(50);
  }
}

// A free port below the ephemeral range: one the kernel handed out goes
// next to an outgoing connection of any test running beside this one.
function tryPort(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.on('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => {
      const got = srv.address().port;
      srv.close(() => resolve(got));
    });
  });
}
export async function freePort() {
  const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  for (let i = 0; i < 200; i++) {
    const port = await tryPort(10000 + Math.floor(Math.random() * Math.max(1, low - 10000)));
    if (port !== null) return port;
  }
  const port = await tryPort(0);
  if (port === null) throw new Error('no free port');
  return port;
}

// ---- processes of the program

const children = [];
function stopChildren() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) {
      try { c.kill('SIGTERM'); } catch (e) { /* gone already */ }
    }
  }
}
process.on('exit', stopChildren);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { stopChildren(); process.exit(1); });

export function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `velmora-browser-${label}-`));
}

// A stand-in for the desktop's browser opener, so a server started here
// opens nothing.
function openerDir(root) {
  const dir = path.join(root, 'bin');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return dir;
}

function run(bin, args, { cwd, env, log }) {
  const out = fs.openSync(path.join(cwd, `${log}.out`), 'a');
  const err = fs.openSync(path.join(cwd, `${log}.err`), 'a');
  const child = spawn(bin, args, { cwd, env, stdio: ['ignore', out, err] });
  children.push(child);
  return child;
}

function baseEnv(root, extra) {
  const env = { ...process.env, PATH: `${openerDir(root)}:${process.env.PATH}`, ...extra };
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  return env;
}

// A relay on a free port with its store in `dir`, asking `pow` bits of work
// (its clients must use the same); resolves to its address.
export async function startRelay(bin, dir, pow) {
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const env = baseEnv(dir, { VELMORA_RELAY_DATA: path.join(dir, 'relay-store.bin'), VELMORA_RELAY_POW: pow, VELMORA_RELAY_KEY: undefined });
  const child = run(bin, ['relay', addr], { cwd: dir, env, log: 'relay' });
  await waitFor('the relay to start', () => {
    if (child.exitCode !== null) throw new Error('the relay exited: ' + fs.readFileSync(path.join(dir, 'relay.err'), 'utf8'));
    return fs.existsSync(path.join(dir, 'relay.out')) && fs.readFileSync(path.join(dir, 'relay.out'), 'utf8').includes('persists to');
  }, 30000);
  return { addr, child };
}

// The browser interface of one profile, in its own working directory.
export async function startGui(bin, { dir, profile, relay, pow }) {
  const port = await freePort();
  const env = baseEnv(dir, {
    VELMORA_PROFILE: profile,
    VELMORA_RELAY: relay,
    VELMORA_RELAY_POW: pow,
    VELMORA_RELAY_KEY: undefined,
  });
  const child = run(bin, ['gui', `127.0.0.1:${port}`], { cwd: dir, env, log: 'gui' });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(`the interface on ${url}`, async () => {
    if (child.exitCode !== null) throw new Error('the interface exited: ' + fs.readFileSync(path.join(dir, 'gui.err'), 'utf8'));
    const r = await fetch(url + '/api/config');
    return r.ok;
  }, 30000);
  return { url, port, child, dir, env };
}

// Runs a command of the program to its end in `dir` with `env`.
export function runCommand(bin, args, { dir, env }) {
  return new Promise((resolve) => {
    const child = spawn(bin, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => resolve({ code, out, err }));
  });
}

// ---- what a page does that it should not: console errors, uncaught
// exceptions, requests to another origin, security-policy violations.

export const WATCH_SCRIPT = () => {
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  // Every toast, in order, however fast one replaces the other.
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const t = document.getElementById('toast');
    if (!t) return;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.textContent !== '') window.__toasts.push(n.textContent);
    }).observe(t, { childList: true });
  });
};

export function watchPage(page, origin) {
  const seen = { console: [], errors: [], foreign: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => {
    const u = r.url();
    if (u.startsWith('blob:') || u.startsWith('data:')) return;
    const o = new URL(u);
    const own = o.origin === origin || ((o.protocol === 'ws:' || o.protocol === 'wss:') && `http://${o.host}` === origin);
    if (!own) seen.foreign.push(u);
  });
  return seen;
}

// ---- the runner

// JSON with the members of every object in name order, so that two objects
// with the same members compare equal.
function canonical(v) {
  return JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.keys(x).sort().map((n) => [n, x[n]])) : x));
}

export class Suite {
  constructor(name, artefacts) {
    this.name = name;
    this.passed = 0;
    this.failed = 0;
    this.artefacts = artefacts;
    fs.mkdirSync(artefacts, { recursive: true });
  }

  check(what, ok, detail) {
    if (ok) {
      this.passed++;
    } else {
      this.failed++;
      console.error(`FAIL: ${what}` + (detail !== undefined ? `\n      ${detail}` : ''));
    }
    return ok;
  }

  eq(what, expected, actual) {
    const a = canonical(actual), e = canonical(expected);
    return this.check(what, a === e, `expected ${e}\n      actual   ${a}`);
  }

  // One journey: a failure that throws counts once and the next goes on.
  async test(what, fn) {
    const before = this.failed;
    const started = Date.now();
    try {
      await fn();
    } catch (e) {
      this.check(`${what}: ${e && e.message ? e.message : e}`, false);
    }
    const ok = this.failed === before;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  }

  // Waits for the views to stop sliding, then saves a picture of the page.
  async screenshot(page, name) {
    await waitFor('the views to settle', () => page.evaluate(() =>
      [...document.querySelectorAll('.view')].every((v) => v.getAnimations().length === 0)));
    const file = path.join(this.artefacts, `${name}.png`);
    await page.screenshot({ path: file });
    return file;
  }

  finish() {
    stopChildren();
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exitCode = this.failed === 0 ? 0 : 1;
  }
}

// Arguments of every browser test: the program, then the artefact folder.
export function args() {
  const [bin, artefacts] = process.argv.slice(2);
  if (!bin || !artefacts) {
    console.error('usage: node <test>.mjs <velmora-demo> <artefact folder>');
    process.exit(2);
  }
  return { bin: path.resolve(bin), artefacts: path.resolve(artefacts) };
}
