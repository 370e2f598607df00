// What every browser scenario shares: a demo root seeded by system/demo-seed.sh in a temporary
// folder, `varo-webapi serve` on a free loopback port, Debian's Chromium driven through
// playwright-core, the module's API called directly to check what the page did, and a
// screenshot of each scenario in the build tree.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
const buildDir = path.resolve(process.env.VARO_BUILD_DIR ?? path.join(sourceDir, 'build'));
const binDir = path.join(buildDir, 'bin');
export const shotDir = path.join(buildDir, 'browser-screenshots');

export const LAUNCH_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function findChromium() {
  const candidates = [process.env.CHROMIUM, ...(process.env.PATH ?? '').split(':').map((d) => path.join(d, 'chromium'))];
  return candidates.find((c) => c && fs.existsSync(c));
}

let playwright = null;
/** The Chromium the scenarios run (known once skipReason() found it). */
export let chromiumPath = null;

/** Why the scenarios cannot run here (no Chromium, no playwright-core, no build), or null. */
export async function skipReason() {
  chromiumPath = findChromium();
  if (!chromiumPath) return 'no chromium on PATH or in $CHROMIUM (scripts/deps.sh installs it)';
  try {
    playwright = await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (npm ci in tests/browser, done by scripts/deps.sh)';
  }
  if (!fs.existsSync(path.join(binDir, 'varo-webapi'))) return `no varo-webapi in ${binDir}`;
  return null;
}

/** Calls one method on the server as a script would: POST, JSON in, JSON out. */
async function callApi(base, api, version, method, params = {}) {
  const res = await fetch(`${base}/webapi/${api}/${version}/${method}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(params),
  });
  return res.json();
}

/**
 * A seeded demo root and `serve` on it. `prepare(root)` may change the root before the
 * server starts; `serveArgs` are added to the serve command line.
 */
export async function startServer({ prepare, serveArgs = [] } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'varo-browser-'));
  const root = path.join(tmp, 'root');
  execFileSync(path.join(sourceDir, 'system/demo-seed.sh'), ['--root', root, '--bin', binDir], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (prepare) prepare(root);
  // VARO_WEB_DIR serves another copy of the page (an older one, to see a test fail on it).
  const web = process.env.VARO_WEB_DIR ? ['--web', process.env.VARO_WEB_DIR] : [];
  let child = null;
  let log = '';
  // A run that ends early (a failed assertion outside a test, an uncaught error) takes the
  // server with it.
  const killOnExit = () => child?.kill('SIGKILL');
  process.once('exit', killOnExit);
  const spawnServe = (listen) => new Promise((resolve, reject) => {
    child = spawn(path.join(binDir, 'varo-webapi'), ['serve', '--root', root, '--listen', listen, ...web, ...(serveArgs.includes('--token-file') ? [] : ['--no-token']), ...serveArgs], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error(`serve did not announce its port:\n${log}`)), 10000);
    let announced = false;
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(log);
      if (m && !announced) {
        announced = true;
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (!announced) reject(new Error(`serve exited with ${code}:\n${log}`));
    });
  });
  const stopServe = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    // A server that does not finish within a grace period is killed, so that one slow
    // shutdown cannot hold the whole run.
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const grace = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(grace);
  };
  const port = await spawnServe('127.0.0.1:0');
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    root,
    log: () => log,
    file: (rel) => fs.readFileSync(path.join(root, rel), 'utf8'),
    api: (api, version, method, params) => callApi(base, api, version, method, params),
    /** One call from the command line on the same root, as a script on the device makes it. */
    cli: (api, version, method, params = {}) => JSON.parse(execFileSync(path.join(binDir, 'varo-webapi'),
      ['call', '--root', root, api, String(version), method, JSON.stringify(params)], { stdio: ['ignore', 'pipe', 'ignore'] }).toString()),
    /** Stops serve, runs `meanwhile()` while it is down, and starts it again on the same port. */
    async restart(meanwhile = () => {}) {
      await stopServe();
      await meanwhile();
      await spawnServe(`127.0.0.1:${port}`);
    },
    async stop() {
      await stopServe();
      process.removeListener('exit', killOnExit);
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

/** Chromium with the scenarios' arguments; `executablePath` runs another program in its place (a wrapper). */
export async function launchBrowser({ executablePath = chromiumPath } = {}) {
  return playwright.chromium.launch({ executablePath, args: LAUNCH_ARGS });
}

/**
 * How long a step may take before it fails (Playwright's actions and waits, `until`): a step
 * that cannot happen fails in seconds, not after Playwright's 30 s default, and one that can
 * is still in time on a machine that runs the ASan build's host beside a dozen other tests
 * (a save runs the service script and dnsmasq's check).
 */
export const STEP_MS = 15000;

export const DESKTOP = { width: 1280, height: 900 };
export const WIDE = { width: 1440, height: 900 };
export const PHONE = { width: 390, height: 844 };

/**
 * A fresh page on the server's page at `hash`, ready once the first load is shown. Errors
 * the page throws and API requests it makes are recorded.
 */
export async function openPage(browser, server, hash = 'overview', { viewport = DESKTOP, colorScheme = 'light', query = '', ready = true, routes = null } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true });
  context.setDefaultTimeout(STEP_MS);
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/webapi/')) requests.push({ path: url.pathname, body: r.postData(), at: Date.now() });
  });
  // `routes(page)` may intercept requests (a slow or failing device) before the page loads.
  if (routes) await routes(page);
  await page.goto(`${server.base}/${query}#${hash}`);
  if (ready) await page.waitForSelector('body[data-ready=true]');
  return { page, context, errors, requests };
}

/** Saves a PNG of the page (of what the window shows, with `fullPage: false`) into the build tree. */
export async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage });
}

export const API = {
  server: 'VARO.Core.Network.DHCPServer',
  wpad: 'VARO.Core.Network.DHCPServer.WPAD',
  reservation: 'VARO.Core.Network.DHCPServer.Reservation',
  clients: 'VARO.Core.Network.DHCPServer.ClientList',
  hostname: 'VARO.Core.Network.DHCPClient.Hostname',
  clientId: 'VARO.Core.Network.DHCPClient.ClientID',
  classId: 'VARO.Core.Network.DHCPClient.ClassID',
  option: 'VARO.Core.Network.DHCPClient.Option',
};

/** Waits until `fn` (which may be async) holds, checking every 50 ms; fails after `ms`. */
export async function until(fn, ms = STEP_MS) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`not reached within ${ms} ms: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * Waits until `read()` (an async look at the page) gives `expected`, as a view re-rendered
 * after an answer the page receives after its notice does; fails with the last reading.
 */
export async function untilReads(read, expected, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await read();
    if (got === expected) return;
    if (Date.now() > end) throw new Error(`read ${JSON.stringify(got)}, not ${JSON.stringify(expected)}, for ${ms} ms: ${read}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * A request held until the test lets it go: `held` for troubleWith; `release()` lets it (and
 * every later one) through.
 */
export function gate() {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  return { held, release };
}

/**
 * Lets the requests to /webapi/API/VERSION/METHOD fail with HTTP `status`, or wait until the
 * promise `held` settles: a slow device, which the test lets answer once it has seen what the
 * page shows meanwhile (a fixed delay would be over before that on a loaded machine).
 */
export async function troubleWith(page, api, method, { status = 0, held = null } = {}) {
  await page.context().route((url) => url.pathname.startsWith(`/webapi/${api}/`) && url.pathname.endsWith(`/${method}`), async (route) => {
    if (held) await held;
    if (status) await route.fulfill({ status, contentType: 'application/json', body: '{}' });
    else await route.continue();
  });
}

const callRoute = (api, method) => (url) => url.pathname.startsWith(`/webapi/${api}/`) && url.pathname.endsWith(`/${method}`);

/**
 * Lets the device carry out the next call of /webapi/API/VERSION/METHOD at once, and holds
 * its answer until the promise `held` settles: a slow answer of a save the device has
 * already made (its config event comes first, as it does on a loaded device).
 */
export async function answerLater(page, api, method, held) {
  await page.route(callRoute(api, method), async (route) => {
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  }, { times: 1 });
}

/** The next call of /webapi/API/VERSION/METHOD reaches the device, and its answer is lost. */
export async function loseAnswer(page, api, method) {
  await page.route(callRoute(api, method), async (route) => {
    await route.fetch();
    await route.abort('connectionreset');
  }, { times: 1 });
}
