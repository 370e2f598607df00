// What the network really gets, in the page: a real dnsmasq in a network namespace of its own,
// `serve` and Chromium in that namespace too, and a busybox udhcpc client in a second
// namespace joined by a veth pair. A range outside the interface's network is refused before
// anything is sent (and by the host), a name that is no interface is stored only once the
// person confirmed it planned; a dnsmasq that was killed is shown down within 10 s and
// "Restart DHCP" brings it back; a blocked device gets no lease, reserved or not, and gets one
// again once unblocked.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API, DESKTOP, PHONE, launchBrowser, openPage, screenshot, sourceDir, until } from './harness.mjs';
import { NamespaceTestbed, binDir } from './netns.mjs';

const MAC = '02:00:00:33:00:01';
// Documentation addresses; the namespaces' own loopback, so a fixed port is free there.
const SERVER_IP = '203.0.113.1';
const RESERVED_IP = '203.0.113.120';
const BASE = 'http://127.0.0.1:8080';
const SERVER_IF = 'eth7';
// The page reads the service's state every 5 s, so it shows a change within 10 s.
const DOWN_SHOWN_MS = 10000;

const bed = new NamespaceTestbed('pdev', 'd');
const skip = await bed.missing();
const { tmp, root, clientNs, vethClient } = bed;
const dnsmasqLog = tmp && path.join(root, 'var/log/dnsmasq.log');
const inServer = (args, timeout) => bed.inServer(args, timeout);
const startIn = (ns, args) => bed.startIn(ns, args);

const leaseFile = () => path.join(tmp, 'leased');

/**
 * One udhcpc run in the client's namespace that quits once it has a lease, or after its tries:
 * the address it was given, or null.
 */
async function askForLease() {
  fs.rmSync(leaseFile(), { force: true });
  const client = startIn(clientNs, ['busybox', 'udhcpc', '-f', '-q', '-n', '-i', vethClient, '-s', path.join(tmp, 'udhcpc.script'), '-t', '4', '-T', '1', '-A', '1']);
  const code = await new Promise((resolve) => client.once('exit', resolve));
  const got = fs.existsSync(leaseFile()) ? fs.readFileSync(leaseFile(), 'utf8').trim() : null;
  assert.equal(code === 0, got !== null, `udhcpc exited ${code} with ${got}: ${client.err}`);
  return got;
}

const tail = () => (fs.existsSync(dnsmasqLog) ? fs.readFileSync(dnsmasqLog, 'utf8').slice(-3000) : '(no dnsmasq log)');
/** Screenshots of the page at both sizes and schemes, none wider than the window. */
async function shots(page, name) {
  for (const [size, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    for (const colorScheme of ['light', 'dark']) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme });
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(widths[0] <= widths[1], `${name} ${size} ${colorScheme}: ${widths}`);
      await screenshot(page, `${name}-${size}-${colorScheme}`);
    }
  }
  await page.setViewportSize(DESKTOP);
  await page.emulateMedia({ colorScheme: 'light' });
}

const pidOf = () => Number(fs.readFileSync(path.join(root, 'var/run/varo-dhcp/dnsmasq.pid'), 'utf8'));

describe('the page and a real dnsmasq in network namespaces', { skip: skip ?? false }, () => {
  let browser;

  before(async () => {
    bed.link({ serverIf: SERVER_IF, serverCidr: `${SERVER_IP}/24`, clientMac: MAC });
    fs.mkdirSync(path.dirname(dnsmasqLog), { recursive: true });
    execFileSync(path.join(sourceDir, 'system/install-root.sh'), [
      '--root', root, '--bin', binDir, '--mode', 'serve', '--dns-port', '0', '--dnsmasq-log', dnsmasqLog,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    const call = (api, method, params) => {
      const got = inServer([path.join(binDir, 'varo-webapi'), 'call', '--root', root, api, '1', method, JSON.stringify(params)], 60000);
      assert.equal(JSON.parse(got.stdout || 'null')?.success, true, `${method} answered ${got.stdout}${got.stderr}`);
    };
    call(API.server, 'set', {
      ifname: SERVER_IF,
      ipv4: {
        enable: true, begin: '203.0.113.100', end: '203.0.113.150', prefix: 24, gateway: SERVER_IP,
        dns1: SERVER_IP, dns2: '', domain: '', lease: 600, use_host_dns: false,
      },
    });
    // The blocked device is a reserved one: the block must win over its reservation.
    call(API.reservation, 'set', { reservationData: [{ mac: MAC, ip: RESERVED_IP, hostname: 'stolen-laptop' }] });
    fs.writeFileSync(path.join(tmp, 'udhcpc.script'), `#!/bin/sh\n[ "$1" = bound ] && echo "$ip" > ${leaseFile()}\nexit 0\n`, { mode: 0o755 });
    await bed.startServe();
    browser = await launchBrowser({ executablePath: bed.chromium() });
  });

  after(async () => {
    await Promise.race([browser?.close(), new Promise((resolve) => setTimeout(resolve, 5000))]);
    bed.cleanUp();
  });

  test('a range outside the interface\'s network is refused with the network named; an unknown name needs a confirmation', async () => {
    // A busy device refuses the first read of its interfaces: the page reads them again, and
    // the panels built before them name their interface's addresses once they are in.
    let refused = 0;
    const busyOnce = async (page) => page.route('**/webapi/device/interfaces', async (route) => {
      if (refused++) return route.continue();
      return route.fulfill({ status: 503, contentType: 'application/json', headers: { 'Retry-After': '1' }, body: '{"error":"busy"}' });
    });
    const { page, errors, requests } = await openPage(browser, { base: BASE }, 'settings', { routes: busyOnce });
    const panel = page.getByRole('region', { name: `Server on ${SERVER_IF}` });
    await panel.getByText(`addresses ${SERVER_IP}/24`).waitFor();
    const form = panel.getByRole('form', { name: `IPv4 server of ${SERVER_IF}` });
    await form.getByLabel('First address').fill('198.18.0.110');
    await form.getByLabel('Last address').fill('198.18.0.150');
    // A whole configuration of another network, consistent in itself: only the interface
    // tells that it cannot be served here.
    await form.getByLabel('Router', { exact: true }).fill('198.18.0.1');
    await form.getByLabel('DNS server', { exact: true }).fill('198.18.0.1');
    const sets = () => requests.filter((r) => r.path.endsWith(`/${API.server}/1/set`)).length;
    const setsBefore = sets();
    await form.getByRole('button', { name: 'Save IPv4' }).click();
    await form.locator('.form-error', { hasText: /Nothing was sent: the range 198\.18\.0\.110–198\.18\.0\.150 lies outside 203\.0\.113\.0\/24/ }).waitFor();
    assert.equal(sets(), setsBefore, 'the page sent the range');
    await shots(page, 'device-e2e-range-refused');
    // The host refuses it too, for callers that are not the page, naming the network.
    const answer = await page.evaluate(async ([api, ifname]) => (await fetch(`/webapi/${api}/1/set`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        ifname,
        ipv4: { enable: true, begin: '198.18.0.110', end: '198.18.0.150', prefix: 24, gateway: '203.0.113.1', dns1: '', dns2: '', domain: '', lease: 600, use_host_dns: false },
      }),
    })).json(), [API.server, SERVER_IF]);
    assert.equal(answer.success, false);
    assert.match(answer.error.reason, /lies outside 203\.0\.113\.0\/24, the IPv4 network of eth7/);

    // "Add an interface" offers the device's interfaces, and a name that is none of them is
    // added only once the person says it is planned.
    assert.deepEqual(await page.locator('#if-names option').evaluateAll((os) => os.map((o) => o.value)), [SERVER_IF]);
    await page.getByLabel('Interface name').fill('eth9');
    await page.getByRole('button', { name: 'Add interface' }).click();
    const dialog = page.getByRole('dialog', { name: 'eth9 is not an interface of this device' });
    await dialog.waitFor();
    await screenshot(page, 'device-e2e-planned-interface', { fullPage: false });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.getByRole('region', { name: 'Server on eth9' }).count(), 0);
    await page.getByRole('button', { name: 'Add interface' }).click();
    await dialog.getByRole('button', { name: 'Keep eth9 as planned' }).click();
    await page.getByRole('region', { name: 'Server on eth9' }).getByText('eth9 is not an interface of this device (planned).').waitFor();
    // Its settings are sent with the host's flag for a planned interface, and stored.
    const planned = page.getByRole('region', { name: 'Server on eth9' }).getByRole('form', { name: 'IPv4 server of eth9' });
    for (const [label, value] of [['First address', '10.9.0.10'], ['Last address', '10.9.0.20'], ['Router', '10.9.0.1'], ['DNS server', '10.9.0.1']]) {
      await planned.getByLabel(label, { exact: true }).fill(value);
    }
    await planned.getByRole('button', { name: 'Save IPv4' }).click();
    await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth9 saved' }).waitFor();
    const sent = JSON.parse(requests.filter((r) => r.path.endsWith(`/${API.server}/1/set`)).at(-1).body);
    assert.equal(sent.planned_interface, true);
    assert.equal(sent.ifname, 'eth9');
    const stored = inServer([path.join(binDir, 'varo-webapi'), 'call', '--root', root, API.server, '1', 'get']);
    assert.match(stored.stdout, /"ifname":"eth9"/);
    // The planned interface goes again, so the scenarios below see the one configuration.
    const removed = inServer([path.join(binDir, 'varo-webapi'), 'call', '--root', root, API.server, '1', 'delete', '{"ifname":"eth9"}'], 60000);
    assert.equal(JSON.parse(removed.stdout || 'null')?.success, true, removed.stdout + removed.stderr);
    // Only the refused read of the interfaces.
    assert.deepEqual(errors, ['Failed to load resource: the server responded with a status of 503 (Service Unavailable)']);
    await page.context().close();
  });

  test('dnsmasq killed: the page shows it down within 10 s, and "Restart DHCP" brings it back', async () => {
    const { page, errors } = await openPage(browser, { base: BASE }, 'overview');
    const bar = page.getByRole('region', { name: 'DHCP service' });
    await bar.getByText(/^DHCP is running \(dnsmasq, process \d+\)\.$/).waitFor();
    const card = page.locator('article.card', { hasText: SERVER_IF });
    await card.locator('.badge', { hasText: /^On$/ }).waitFor();
    const before = pidOf();
    process.kill(before, 'SIGKILL');
    const killed = Date.now();
    await bar.getByText('DHCP is switched on but not running', { exact: false }).waitFor({ timeout: DOWN_SHOWN_MS + 5000 });
    const shown = Date.now() - killed;
    console.log(`# dnsmasq shown down ${shown} ms after it was killed`);
    assert.ok(shown < DOWN_SHOWN_MS, `shown down after ${shown} ms`);
    await card.locator('.badge', { hasText: 'Not running' }).waitFor();
    await shots(page, 'device-e2e-dnsmasq-down');

    await bar.getByRole('button', { name: 'Restart DHCP' }).click();
    await bar.getByText(/^DHCP is running \(dnsmasq, process \d+\)\.$/).waitFor();
    assert.notEqual(pidOf(), before);
    assert.equal(inServer(['kill', '-0', String(pidOf())]).status, 0, 'the new dnsmasq is not running');
    await card.locator('.badge', { hasText: /^On$/ }).waitFor();
    await bar.getByText(/Last change \(restart\) at .*: applied\./).waitFor();
    // The log shows dnsmasq's own lines of its start.
    await bar.getByRole('button', { name: 'Show the log' }).click();
    await bar.getByRole('log').filter({ hasText: /started, version/ }).waitFor();
    await shots(page, 'device-e2e-restarted-log');
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('a blocked device gets no lease, reserved or not, and gets one again once unblocked', async () => {
    assert.equal(await askForLease(), RESERVED_IP, tail());
    const { page, errors } = await openPage(browser, { base: BASE }, 'clients');
    const row = page.locator('#client-rows tr', { hasText: MAC });
    await row.waitFor();
    await row.getByRole('button', { name: 'Block stolen-laptop' }).click();
    const dialog = page.getByRole('dialog', { name: `Block stolen-laptop (${MAC})?` });
    await dialog.getByRole('button', { name: 'Block the device' }).click();
    await page.getByRole('status').filter({ hasText: `Blocked stolen-laptop (${MAC}): it gets no lease.` }).waitFor();
    const blockedList = page.getByRole('table', { name: 'Blocked devices' });
    await blockedList.locator('tr', { hasText: MAC }).waitFor();
    // Its lease was removed as well: dnsmasq no longer holds it.
    await until(() => !fs.readFileSync(path.join(root, 'etc/dhcpd/dhcpd.conf.leases'), 'utf8').includes(MAC));
    await shots(page, 'device-e2e-blocked');

    assert.equal(await askForLease(), null, tail());
    assert.match(tail(), new RegExp(`${MAC} ignored`));

    await blockedList.getByRole('button', { name: 'Unblock stolen-laptop' }).click();
    await page.getByRole('status').filter({ hasText: `${MAC} is no longer blocked: it gets a lease at its next request.` }).waitFor();
    await page.locator('#blocked-panel').waitFor({ state: 'hidden' });
    assert.equal(await askForLease(), RESERVED_IP, tail());
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
