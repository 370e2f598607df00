// The administration page at 50,000 clients and 500 reservations, in Debian's Chromium: the
// time from navigation to the client list shown; a keystroke in the search, a sort, a filter,
// a page change and an added reservation row, each until the next frame; the longest task of
// the main thread during refreshes; the JavaScript heap after garbage collection across
// refreshes (a page told not to follow the event stream, ?live=0, so that it reads the whole
// list at each); the size of the last-seen store; and, on a page that follows the host's
// event stream, the cost of one lease event: from the record's append to the lease log until
// the new client shows, and the longest task and event-loop pause meanwhile. A temporary
// demo root gets the leases written into its lease files (the demo itself is not changed).
//
//   node bench/page_bench.mjs [BUILD_DIR]    (VARO_WEB_DIR=DIR measures another copy of the page)
import fs from 'node:fs';
import path from 'node:path';

process.env.VARO_BUILD_DIR ??= path.resolve(process.argv[2] ?? 'build');
const { launchBrowser, skipReason, startServer } = await import('../tests/browser/harness.mjs');

const CLIENTS = 50000;
const RESERVATIONS = 500;
const REFRESHES = 8;

const why = await skipReason();
if (why) {
  console.error(`page_bench: ${why}`);
  process.exit(2);
}

const hex = (n) => n.toString(16).padStart(2, '0');
const server = await startServer({
  prepare(root) {
    const end = Math.floor(Date.now() / 1000) + 86400;
    const lease = [];
    const log = [];
    for (let i = 0; i < CLIENTS; i++) {
      const mac = `02:10:${hex(i >> 16)}:${hex((i >> 8) & 255)}:${hex(i & 255)}:01`;
      const ip = `10.${(i >> 16) + 64}.${(i >> 8) & 255}.${i & 255}`;
      const host = `host-${(i * 7919) % CLIENTS}`;
      lease.push(`${end - (i % 5000) * 7} ${mac} ${ip} ${host} *`);
      log.push(`${end - (i % 5000) * 7} ${mac} ${ip} ${host} eth0`);
    }
    fs.writeFileSync(path.join(root, 'etc/dhcpd/dhcpd.conf.leases'), `${lease.join('\n')}\n`);
    fs.writeFileSync(path.join(root, 'etc/dhcpd/dhcpd-leases.log'), `${log.join('\n')}\n`);
  },
});
const reservations = [];
for (let i = 0; i < RESERVATIONS; i++) {
  reservations.push({ mac: `02:10:00:${hex(i >> 8)}:${hex(i & 255)}:01`, ip: `192.168.50.${(i % 99) + 1}`.replace(/\.(\d+)$/, (m, d) => `.${d}`), hostname: `res-${i}` });
}
// Addresses unique across the 500: 192.168.50.x and 192.168.51.x … inside no subnet is fine here.
reservations.forEach((r, i) => { r.ip = `172.${16 + (i >> 8)}.${i & 255}.1`; });
await server.api('VARO.Core.Network.DHCPServer.Reservation', 1, 'set', { reservationData: reservations });

const browser = await launchBrowser();
// The measuring code runs as page script: the page's policy forbids that to the page itself.
const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, bypassCSP: true });
const page = await context.newPage();
const cdp = await context.newCDPSession(page);

const rowsShown = () => page.waitForFunction(() => document.querySelectorAll('#client-rows tr[data-key]').length === 100, null, { timeout: 60000 });
await page.goto(`${server.base}/?refresh=2&live=0#clients`);
await rowsShown();
const navigation = await page.evaluate(() => performance.now());
// Interactions are timed with the refresh paused, so that none waits for a refresh; the
// refreshes are timed after them.
const setAutoRefresh = (on) => page.evaluate((want) => {
  const box = document.getElementById('auto-refresh');
  if (box.checked !== want) box.click();
}, on);
await setAutoRefresh(false);
await page.waitForTimeout(2500);

/** Runs `act` in the page and answers the ms until the frame after it was painted. */
async function untilFrame(act) {
  return page.evaluate(async (code) => {
    const t0 = performance.now();
    // The action as the browser would run an event handler: at once, in this task.
    new Function(code)();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  }, act);
}
const typeInSearch = (text) => `const s = document.getElementById('client-search'); s.value = ${JSON.stringify(text)}; s.dispatchEvent(new Event('input', { bubbles: true }));`;
const choose = (id, value) => `const s = document.getElementById('${id}'); s.value = '${value}'; s.dispatchEvent(new Event('change', { bubbles: true }));`;
const click = (sel) => `document.querySelector(${JSON.stringify(sel)})?.click();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function measure(act, times = 5, reset = null, needs = null) {
  if (needs && !(await page.$(needs))) return null;
  const out = [];
  for (let i = 0; i < times; i++) {
    out.push(await untilFrame(act));
    if (reset) await untilFrame(reset);
  }
  return { median: median(out), max: Math.max(...out) };
}

const figures = {};
figures['navigation to list shown'] = { median: navigation, max: navigation };
figures['keystroke in search (1 char)'] = await measure(typeInSearch('h'), 5, typeInSearch(''));
figures['keystroke in search (narrowing)'] = await measure(typeInSearch('host-4999'), 5, typeInSearch(''));
figures['sort by host name'] = await measure(click('#client-table th[data-sort=hostname] button'), 6);
figures['kind filter: reserved'] = await measure(choose('client-kind', 'reserved'), 5, choose('client-kind', ''));
figures['kind filter: dynamic'] = await measure(choose('client-kind', 'dynamic'), 5, choose('client-kind', ''));
figures['next page'] = await measure(click('#client-next'), 5);
figures['last page'] = await measure(click('#client-last'), 3, click('#client-first'), '#client-last');

// Refreshes: the longest task of the main thread (the browser's long-task entries, which it
// reports from 50 ms on) and the longest gap between two turns of its event loop (a task and
// the frame drawn after it) while the page refreshes every 2 s; then the heap after each
// refresh once garbage is collected.
await setAutoRefresh(true);
await page.evaluate(() => {
  window.benchLongest = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.benchLongest = Math.max(window.benchLongest, e.duration);
  }).observe({ type: 'longtask' });
  window.benchGap = 0;
  let last = performance.now();
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    window.benchGap = Math.max(window.benchGap, now - last);
    last = now;
    setTimeout(() => channel.port2.postMessage(0), 0);
  };
  channel.port2.postMessage(0);
});
await page.waitForTimeout(2000 * REFRESHES);
const gap = await page.evaluate(() => window.benchGap);
const longest = await page.evaluate(() => window.benchLongest);
const heap = [];
for (let i = 0; i < REFRESHES; i++) {
  await page.waitForTimeout(2000);
  await cdp.send('HeapProfiler.collectGarbage');
  heap.push(await page.evaluate(() => performance.memory.usedJSHeapSize));
}
const store = await page.evaluate(() => (localStorage.getItem('varo-dhcp-last-seen') ?? '').length);

await page.evaluate(() => { location.hash = '#reservations'; });
await page.waitForFunction(() => document.querySelectorAll('#res-rows tr[data-key]').length >= 500, null, { timeout: 30000 });
figures['add a reservation row (500 rows)'] = await measure(click('#res-add'), 3);

// One lease event on a page that follows the stream: a record appended as the lease recorder
// appends it, shown once the search for its host name finds it.
const live = await context.newPage();
await live.goto(`${server.base}/#clients`);
await live.waitForFunction(() => document.querySelectorAll('#client-rows tr[data-key]').length === 100, null, { timeout: 60000 });
await live.waitForFunction(() => /live/.test(document.getElementById('refresh-state').textContent), null, { timeout: 30000 });
await live.evaluate(() => {
  window.benchLongest = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.benchLongest = Math.max(window.benchLongest, e.duration);
  }).observe({ type: 'longtask' });
  window.benchGap = 0;
  let last = performance.now();
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    window.benchGap = Math.max(window.benchGap, now - last);
    last = now;
    setTimeout(() => channel.port2.postMessage(0), 0);
  };
  channel.port2.postMessage(0);
});
const eventShown = [];
for (let i = 0; i < 10; i++) {
  const name = `event-client-${i}`;
  await live.evaluate((text) => {
    const box = document.getElementById('client-search');
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }, name);
  const end = Math.floor(Date.now() / 1000) + 3600;
  const t0 = Date.now();
  fs.appendFileSync(path.join(server.root, 'etc/dhcpd/dhcpd-leases.log'), `${end} 00:16:3e:77:00:${hex(i)} 10.99.0.${i + 1} ${name} eth0\n`);
  await live.waitForFunction((text) => [...document.querySelectorAll('#client-rows tr[data-key]')].some((tr) => tr.textContent.includes(text)), name, { polling: 'raf', timeout: 10000 });
  eventShown.push(Date.now() - t0);
}
const eventLongest = await live.evaluate(() => window.benchLongest);
const eventGap = await live.evaluate(() => window.benchGap);
figures['one lease event: append → shown'] = { median: median(eventShown), max: Math.max(...eventShown) };

await browser.close();
await server.stop();

const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`machine: ${(await import('node:os')).cpus().length} CPUs, ${process.arch}, ${new Date().toISOString().slice(0, 10)}; page: ${process.env.VARO_WEB_DIR ?? 'web/'}`);
console.log(`clients: ${CLIENTS}, reservations: ${RESERVATIONS}`);
for (const [name, v] of Object.entries(figures)) {
  console.log(v ? `${name.padEnd(36)} median ${ms(v.median).padStart(10)}   max ${ms(v.max).padStart(10)}` : `${name.padEnd(36)} (the page has no such control)`);
}
console.log(`${'longest task, refreshes'.padEnd(36)} ${longest ? ms(longest) : 'none over 50 ms'}`);
console.log(`${'longest event-loop pause, refreshes'.padEnd(36)} ${ms(gap)} (a task and the frame after it)`);
console.log(`${'heap after GC, refresh 1 → last'.padEnd(36)} ${(heap[0] / 1048576).toFixed(1)} MiB → ${(heap[heap.length - 1] / 1048576).toFixed(1)} MiB (${heap.map((x) => (x / 1048576).toFixed(1)).join(', ')})`);
console.log(`${'last-seen store'.padEnd(36)} ${store.toLocaleString('en')} characters`);
console.log(`${'longest task, lease events'.padEnd(36)} ${eventLongest ? ms(eventLongest) : 'none over 50 ms'}`);
console.log(`${'longest event-loop pause, events'.padEnd(36)} ${ms(eventGap)} (a task and the frame after it)`);
