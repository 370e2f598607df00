// What the page checks before it sends, as a person would: reservations that can never work
// (wrong family, outside every subnet, the network's own addresses, an address someone else
// holds, a second reservation of one client, a MAC for an IPv6 address) and server settings
// that make no sense (a router inside its range, two interfaces on one network, lease times
// that are no whole number). Nothing is sent for any of them and the device is unchanged.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API, launchBrowser, openPage, screenshot, skipReason, startServer } from './harness.mjs';

const skip = await skipReason();
const STATIC = 'etc/dhcpd/dhcpdStatic.ori';
const isWrite = (r) => /\/(set|delete|delete_devices)$/.test(r.path);
const errorOf = async (page, input) => page.textContent(`#${(await input.getAttribute('aria-describedby')).split(' ')[0]}`);

describe('checks before sending', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let stored;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    stored = [server.file(STATIC), server.file('etc/varonet/dhcpserver/eth0.ipv4')];
  });
  after(async () => {
    if (server) assert.deepEqual([server.file(STATIC), server.file('etc/varonet/dhcpserver/eth0.ipv4')], stored);
    await browser?.close();
    await server?.stop();
  });

  test('the reserve dialog refuses reservations that can never work', async () => {
    const { page, context, requests } = await openPage(browser, server, 'clients');
    const cases = [
      ['Address', 'fd00:50::40', /got its lease over IPv4: reserve an IPv4 address/],
      ['Address', '192.168.60.5', /outside every configured IPv4 subnet of eth0 \(192\.168\.50\.0\/24\)/],
      ['Address', '10.0.1.30', /outside every configured IPv4 subnet of eth0/],
      ['Address', '192.168.50.0', /is the network address of eth0's network/],
      ['Address', '192.168.50.255', /is the broadcast address of eth0's network/],
      ['Address', '192.168.50.1', /is the router address of eth0's network/],
      ['Address', '192.168.50.102', /is leased to phone \(02:00:00:50:01:02\) now/],
      ['Address', '192.168.50.20', /already reserved for nas-backup/],
    ];
    for (const [label, value, message] of cases) {
      await page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' }).click();
      const dialog = page.getByRole('dialog');
      const input = dialog.getByLabel(label, { exact: true });
      await input.fill(value);
      await dialog.getByRole('button', { name: 'Save reservation' }).click();
      assert.equal(await input.getAttribute('aria-invalid'), 'true', value);
      assert.match(await errorOf(page, input), message, value);
      if (value === '192.168.50.102') await screenshot(page, 'reserve-address-taken');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    }
    // A host name another reservation has is a warning, shown before saving.
    await page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' }).click();
    await page.getByRole('dialog').getByLabel('Host name', { exact: true }).fill('printer');
    assert.match(await page.textContent('#reserve-hostname-warning'), /also given to 00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30/);
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.ok(!requests.some(isWrite), JSON.stringify(requests.filter(isWrite)));
    await context.close();
  });

  test('the reservation table refuses the same cases, a second reservation of a client and a MAC for IPv6', async () => {
    const { page, context, requests } = await openPage(browser, server, 'reservations');
    await page.getByRole('button', { name: 'Add reservation' }).click();
    const cases = [
      ['02:00:00:50:00:20', '192.168.50.40', 'Identifier', /already has an IPv4 reservation \(192\.168\.50\.20\)/],
      ['02:00:00:50:00:99', 'fd00:50::99', 'Identifier', /DHCPv6 clients are known by their DUID, not by their MAC/],
      ['02:00:00:50:00:98', '172.16.0.5', 'Address', /outside every configured IPv4 subnet \(192\.168\.50\.0\/24, 10\.0\.1\.0\/24\)/],
      ['02:00:00:50:00:97', '10.0.1.255', 'Address', /broadcast address of eth1's network/],
      ['02:00:00:50:00:96', '192.168.50.101', 'Address', /is leased to laptop/],
    ];
    for (const [id, ip, field, message] of cases) {
      await page.getByLabel('Identifier, reservation 3').fill(id);
      await page.getByLabel('Address, reservation 3').fill(ip);
      await page.getByRole('button', { name: 'Save reservations' }).click();
      const input = page.getByLabel(`${field}, reservation 3`);
      assert.equal(await input.getAttribute('aria-invalid'), 'true', ip);
      assert.match(await errorOf(page, input), message, ip);
      assert.match(await page.textContent('#res-error'), /Nothing was sent/);
    }
    await screenshot(page, 'reservations-checks');
    assert.ok(!requests.some(isWrite), JSON.stringify(requests.filter(isWrite)));
    await context.close();
  });

  test('the server forms refuse a router in its range, overlapping networks and lease times that are no whole number', async () => {
    const { page, context, requests } = await openPage(browser, server, 'settings');
    const v4 = (ifname) => page.getByRole('form', { name: `IPv4 server of ${ifname}` });
    const cases = [
      ['eth0', { Router: '192.168.50.150' }, 'Router', /router lies inside the range 192\.168\.50\.100 – 192\.168\.50\.199/],
      ['eth1', { 'First address': '192.168.50.10', 'Last address': '192.168.50.19', Router: '192.168.50.2' }, 'First address', /overlaps eth0's 192\.168\.50\.0\/24/],
      ['eth0', { 'Lease time': '12h' }, 'Lease time', /Enter a number alone \("12h" holds a unit\): the unit is chosen beside it/],
      ['eth0', { 'Lease time': '1e4' }, 'Lease time', /without an exponent/],
      ['eth0', { 'Lease time': '4294967296' }, 'Lease time', /At most 2,147,483,647 seconds/],
      ['eth0', { 'Lease time': '30000' }, 'Lease time', /At most 2,147,483,647 seconds .*30000 days is more/],
      // dnsmasq gives no lease under 2 minutes.
      ['eth0', { 'Lease time': '30', 'Lease time: unit': 'seconds' }, 'Lease time', /At least 2 min/],
    ];
    for (const [ifname, changes, field, message] of cases) {
      await page.reload();
      await page.waitForSelector('body[data-ready=true]');
      const form = v4(ifname);
      for (const [label, value] of Object.entries(changes)) {
        if (label.endsWith(': unit')) await form.getByLabel(label).selectOption(value);
        else await form.getByLabel(label, { exact: true }).fill(value);
      }
      await form.getByRole('button', { name: 'Save IPv4' }).click();
      const input = form.getByLabel(field, { exact: true });
      assert.equal(await input.getAttribute('aria-invalid'), 'true', field);
      assert.match(await errorOf(page, input), message);
    }
    assert.ok(!requests.some(isWrite), JSON.stringify(requests.filter(isWrite)));
    await context.close();
  });

  test('the server forms show no "0.0.0.0" or "::" for no second DNS, and do not ask for fields without effect', async () => {
    const { page, context } = await openPage(browser, server, 'settings');
    const v4 = page.getByRole('form', { name: 'IPv4 server of eth0' });
    const v6 = page.getByRole('form', { name: 'IPv6 server of eth0' });
    assert.equal((await server.api(API.server, 1, 'get')).data.data[0].ipv4.dns2, '0.0.0.0');
    assert.equal(await v4.getByLabel('Second DNS server (optional)').inputValue(), '');
    assert.equal(await v6.getByLabel('Second DNS server (optional)').inputValue(), '');
    // The range of IPv6 is for a stateful server only; the DNS fields do nothing while the
    // device hands out itself.
    await v6.getByLabel('Mode').selectOption('ra-stateless');
    assert.equal(await v6.getByLabel('First address').isVisible(), false);
    await v4.getByLabel('Hand out this device as DNS server').check();
    assert.ok(await v4.getByLabel('DNS server', { exact: true }).isDisabled());
    await v4.getByLabel('Lease time: unit').selectOption('hours');
    assert.equal(await v4.getByLabel('Lease time', { exact: true }).inputValue(), '1');
    await screenshot(page, 'settings-modes');
    await context.close();
  });
});
