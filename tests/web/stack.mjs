// The pieces of the browser tests of the infodriver host's page, shared by
// page_test.mjs and screenshot.mjs: a real infodriver on a private desktop,
// stand-in drivers (pagedriver) registered through the real slot link, the
// real driver (tarvik --headless) against the router and console simulators,
// and the system's Chromium driven headless by playwright-core.
//
// TARVIK_BIN_DIR names the build's bin folder. TARVIK_CHROMIUM overrides the
// browser (default /usr/lib/chromium/chromium: the /usr/bin wrapper adds
// flags of its own).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.TARVIK_BIN_DIR || path.resolve(here, '../../build/release/bin');
export const CHROMIUM = process.env.TARVIK_CHROMIUM || '/usr/lib/chromium/chromium';
export const WAIT_MS = 15000;  // deadline for anything that must happen "soon"

// ------------------------------------------------------------ processes

// A child whose standard output is read line by line.
export class Proc {
  constructor(name, argv, env) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {});
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) w();
    });
  }

  send(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // Resolves with the first line (from index `from` on) that matches.
  waitLine(re, from = 0, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          const m = re.exec(this.lines[i]);
          if (m) {
            cleanup();
            resolve(m);
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`${this.name}: no line matching ${re} within ${ms} ms; it printed:\n${this.lines.join('\n')}`));
      }, ms);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Sends a command and waits for its answer line.
  async run(line, re) {
    const from = this.lines.length;
    this.send(line);
    return this.waitLine(re, from);
  }

  saw(re) {
    return this.lines.some((l) => re.test(l));
  }

  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    await this.exited;
    // A process it started (the driver's companions) may hold its output
    // open: the streams go with it, so nothing keeps the test alive.
    this.child.stdout?.destroy();
    this.child.stderr?.destroy();
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Browser messages that a case expects (the host refusing an edit, the host
// being away) and that are therefore not faults of the page.
const NETWORK_ERROR = /Failed to load resource|net::ERR_/;

// One infodriver on a private desktop, stand-in drivers, and a page on it.
export class Stack {
  async start() {
    this.dir = fs.mkdtempSync('/tmp/tvk-web-');
    fs.mkdirSync(path.join(this.dir, 'desktop'), { mode: 0o700 });
    fs.mkdirSync(path.join(this.dir, 'drives'), { mode: 0o700 });
    this.env = {
      ...process.env,
      TARVIK_DESKTOP: path.join(this.dir, 'desktop'),
      TARVIK_DRIVES: path.join(this.dir, 'drives'),
    };
    this.drivers = [];
    this.consoleErrors = [];
    await this.startHost(0);
  }

  async startHost(port) {
    // A port just given up may take a moment to be free again.
    for (let attempt = 0; ; attempt++) {
      const host = new Proc('infodriver', [path.join(BIN, 'infodriver'), '--port', String(port)], this.env);
      const up = host.waitLine(/HTTP on 127\.0\.0\.1:(\d+)/, 0, WAIT_MS).then((m) => Number(m[1]));
      const ended = host.exited.then(() => 0);
      const got = await Promise.race([up, ended]);
      if (got) {
        this.host = host;
        this.port = got;
        this.base = `http://127.0.0.1:${got}`;
        return;
      }
      if (attempt >= 20) throw new Error(`infodriver did not start on port ${port}`);
      await sleep(250);
    }
  }

  async restartHost() {
    await this.host.stop();
    await this.startHost(this.port);
  }

  async driver() {
    const d = new Proc('pagedriver', [path.join(BIN, 'pagedriver')], this.env);
    this.drivers.push(d);
    await d.waitLine(/^ready$/);
    return d;
  }

  // A simulator (swp08sim or embersim with its arguments) on loopback, on
  // the port given or a free one; resolves with it, its port in .port.
  async simulator(argv, port = 0) {
    const name = argv[0];
    const sim = new Proc(name, [path.join(BIN, name), ...argv.slice(1), '--port', String(port), '--control-port', '0',
      '--no-stdin'], this.env);
    this.drivers.push(sim);
    const m = await sim.waitLine(/: ready, listening on 127\.0\.0\.1:(\d+), control on/);
    sim.port = Number(m[1]);
    return sim;
  }

  // The real driver of `device` without a window, its links pointed at a
  // router and a console simulator of its own, a link check every second.
  // Its standard output is its list, line by line.
  async realDriver(device) {
    const router = await this.simulator(['swp08sim']);
    const console_ = await this.simulator(['embersim', '--inputs', '8', '--outputs', '4', '--patch-outputs', '6',
      '--user-params', '4', '--strips', '3', '--buses', '2']);
    // A bare machine's profile folder (C:\Windows): the driver finds its
    // profile there and writes every other key with its default.
    const folder = path.join(this.dir, 'drives', 'c', 'Windows');
    fs.mkdirSync(folder, { recursive: true });
    const keys = {
      Probel_IP: '127.0.0.1', Probel_Port: router.port, Ember_IP: '127.0.0.1', Ember_Port: console_.port,
      Max_Linputs: 8, Max_Loutputs: 4, Max_Poutputs: 6, Max_UsrParameter: 4, Max_Channels: 3, Max_CF_Bus: 2,
      ProbelPollDelay: 100,
    };
    const ini = ['[Tarvik]', ...Object.entries(keys).map(([k, v]) => `${k}=${v}`), ''].join('\r\n');
    fs.writeFileSync(path.join(folder, `DEV_${String(device).padStart(3, '0')}.INI`), ini);
    const env = { ...this.env };
    delete env.VN_ROOT;
    delete env.VN_SYSTEM;
    const d = new Proc('tarvik', [path.join(BIN, 'tarvik'), '--headless', String(device)], env);
    this.drivers.push(d);
    d.graceful = true;
    d.router = router;
    d.console = console_;
    await d.waitLine(/\] Ready$/, 0, 30000);
    return d;
  }

  async open(hash = '') {
    const { chromium } = await import('playwright-core');
    const args = [
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', '--disable-gpu',
    ];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
    this.page = await this.browser.newPage({ viewport: { width: 1280, height: 720 } });
    this.page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text());
    });
    this.page.on('pageerror', (e) => this.consoleErrors.push(`page error: ${e.message}`));
    const res = await this.page.goto(`${this.base}/${hash}`);
    assert.equal(res.status(), 200);
    return this.page;
  }

  // Console errors other than the network messages a case expects.
  unexpectedErrors(allowNetwork) {
    return this.consoleErrors.filter((t) => !(allowNetwork && NETWORK_ERROR.test(t)));
  }

  async http(method, p, body) {
    const init = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await fetch(`${this.base}${p}`, init);
    return { status: res.status, body: await res.json() };
  }

  async stop() {
    if (this.browser) {
      if (process.env.TARVIK_TEST_KEEP && this.page) {
        await this.page.screenshot({ path: path.join(this.dir, 'page.png') }).catch(() => {});
      }
      await this.browser.close().catch(() => {});
    }
    // The real driver ends as a service manager ends it (it closes its
    // companions); anything still running after that is killed.
    for (const d of this.drivers) {
      if (d.graceful) await Promise.race([d.stop('SIGTERM'), sleep(5000)]);
      await d.stop('SIGKILL');
    }
    if (this.host) await this.host.stop('SIGKILL');
    if (process.env.TARVIK_TEST_KEEP) console.log(`kept ${this.dir}`);
    else fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ------------------------------------------------------------- page reads

export const waitOpts = { polling: 'raf', timeout: WAIT_MS };

export async function waitConnection(page, state) {
  await page.waitForFunction((s) => document.getElementById('connection').dataset.state === s, state, waitOpts);
}

// The text a rendered row shows, or null when the slot is not rendered.
export function rowText(page, slot) {
  return page.evaluate((s) => {
    const cell = document.querySelector(`#slots-spacer .row[data-slot="${s}"]:not([hidden]) .c-text`);
    return cell ? cell.textContent : null;
  }, slot);
}

export async function waitRowText(page, slot, text, timeout = WAIT_MS) {
  await page.waitForFunction(([s, t]) => {
    const cell = document.querySelector(`#slots-spacer .row[data-slot="${s}"]:not([hidden]) .c-text`);
    return cell && cell.textContent === t;
  }, [slot, text], { polling: 'raf', timeout });
}

// The slots of the rows rendered, in order.
export function renderedSlots(page) {
  return page.evaluate(() => [...document.querySelectorAll('#slots-spacer .row:not([hidden])')]
    .filter((r) => r.dataset.slot)
    .map((r) => Number(r.dataset.slot))
    .sort((a, b) => a - b));
}

export async function waitText(page, selector, re) {
  await page.waitForFunction(([sel, src]) => {
    const el = document.querySelector(sel);
    return el && new RegExp(src).test(el.textContent);
  }, [selector, re.source], waitOpts);
}

export async function deviceCell(page, device, column) {
  return page.textContent(`#devices tr[data-device="${device}"] .d-${column}`);
}

// Shows the single slot `slot` through the range filter.
export async function showOnly(page, slot) {
  await page.fill('#filter-first', String(slot));
  await page.fill('#filter-last', String(slot));
  await waitText(page, '#filter-count', /^1 of 4096 slots shown$/);
}
