// Reservations in the browser: reserve from a lease in one step, the checks before sending,
// the module's own refusal at the row it concerns, and CSV out and back in. Each scenario
// checks the static-host file, the lease files and the API afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { API, launchBrowser, openPage, screenshot, skipReason, startServer, until, untilReads } from './harness.mjs';

const skip = await skipReason();
const STATIC = 'etc/dhcpd/dhcpdStatic.ori';
const SET_PATH = `/webapi/${API.reservation}/1/set`;

const seeded = {
  ipv4: [{ clid: '02:00:00:50:00:20', hostname: 'nas-backup', ip: '192.168.50.20' }],
  ipv6: [{ clid: '00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30', hostname: 'printer', ip: 'fd00:50::30' }],
};

describe('reservations', { skip: skip ?? false }, () => {
  let server;
  let browser;
  // A fresh root and browser per scenario; the browser goes first, so that serve finds no
  // open connection to wait for when it stops.
  beforeEach(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  afterEach(async () => {
    await browser?.close();
    await server?.stop();
  });

  const reservations = async () => (await server.api(API.reservation, 2, 'get')).data.reservationList;
  const clientIds = async () => {
    const list = (await server.api(API.clients, 2, 'list', { ifname: 'all' })).data.clientList;
    return [...list.ipv4, ...list.ipv6].map((c) => c.clid);
  };

  test('reserve from a lease stores the reservation and removes the old lease', async () => {
    const { page, context, errors } = await openPage(browser, server, 'clients');
    await page.getByRole('button', { name: 'Reserve 192.168.50.102 for phone' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reserve an address' });
    assert.equal(await dialog.getByLabel('Identifier (MAC or client ID)', { exact: true }).inputValue(), '02:00:00:50:01:02');
    assert.equal(await dialog.getByLabel('Address', { exact: true }).inputValue(), '192.168.50.102');
    assert.equal(await dialog.getByLabel('Host name', { exact: true }).inputValue(), 'phone');
    await dialog.getByLabel('Address', { exact: true }).fill('192.168.50.30');
    await screenshot(page, 'reserve-dialog');
    await dialog.getByRole('button', { name: 'Save reservation' }).click();
    await page.waitForSelector('#notice.ok:not([hidden])');
    assert.match(await page.textContent('#notice'), /Reserved 192\.168\.50\.30 for phone\. Its current lease was removed, so its next renewal gets the reserved address\./);
    assert.equal(await dialog.isVisible(), false);

    assert.deepEqual(await reservations(), {
      ipv4: [...seeded.ipv4, { clid: '02:00:00:50:01:02', hostname: 'phone', ip: '192.168.50.30' }],
      ipv6: seeded.ipv6,
    });
    assert.match(server.file(STATIC), /^dhcp-host=02:00:00:50:01:02,phone,192\.168\.50\.30/m);
    // The lease is gone from the lease log and dnsmasq's lease file, and from the page (once
    // it read the list again, after its notice).
    assert.doesNotMatch(server.file('etc/dhcpd/dhcpd-leases.log'), /02:00:00:50:01:02/);
    assert.doesNotMatch(server.file('etc/dhcpd/dhcpd.conf.leases'), /02:00:00:50:01:02/);
    assert.ok(!(await clientIds()).includes('02:00:00:50:01:02'));
    await untilReads(() => page.locator('#client-rows tr', { hasText: 'phone' }).count(), 0);
    // A reserved client's row offers to edit its reservation instead.
    assert.ok(await page.getByRole('button', { name: 'Edit reservation of nas-backup' }).isVisible());
    await screenshot(page, 'reserve-done');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('bad values are refused at their field and nothing is sent', async () => {
    const before = server.file(STATIC);
    const { page, context, requests } = await openPage(browser, server, 'clients');
    const cases = [
      ['Address', '192.168.50.300', /not an IPv4 or IPv6 address/],
      ['Address', '', /Enter the address/],
      ['Identifier (MAC or client ID)', 'zz:00:00:50:01:02', /needs a MAC address/],
      ['Host name', 'bad_name', /letters, digits and "-"/],
    ];
    for (const [label, value, message] of cases) {
      await page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' }).click();
      const dialog = page.getByRole('dialog');
      const input = dialog.getByLabel(label, { exact: true });
      await input.fill(value);
      await dialog.getByRole('button', { name: 'Save reservation' }).click();
      assert.equal(await input.getAttribute('aria-invalid'), 'true', label);
      assert.match(await page.textContent(`#${(await input.getAttribute('aria-describedby')).split(' ')[0]}`), message);
      // The form stays open as the person filled it, with the focus on the bad field.
      assert.ok(await dialog.isVisible());
      assert.equal(await input.inputValue(), value);
      assert.ok(await input.evaluate((el) => el === document.activeElement));
      if (value === '192.168.50.300') await screenshot(page, 'reserve-bad-address');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    }
    // The same checks in the reservation table.
    await page.getByRole('tab', { name: 'Reservations' }).click();
    await page.getByRole('button', { name: 'Add reservation' }).click();
    await page.getByLabel('Identifier, reservation 3').fill('02:00:00:50:09:09');
    await page.getByLabel('Address, reservation 3').fill('10.0.0');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    assert.equal(await page.getByLabel('Address, reservation 3').getAttribute('aria-invalid'), 'true');
    assert.match(await page.textContent('#res-error'), /Nothing was sent/);
    assert.ok(!requests.some((r) => r.path === SET_PATH || r.path.endsWith('/delete_devices')), JSON.stringify(requests));
    assert.equal(server.file(STATIC), before);
    assert.deepEqual(await reservations(), seeded);
    await context.close();
  });

  test('a duplicate address is refused at its row before sending, and the table stays as filled', async () => {
    const before = server.file(STATIC);
    const { page, context, requests } = await openPage(browser, server, 'reservations');
    await page.getByRole('button', { name: 'Add reservation' }).click();
    await page.getByLabel('Identifier, reservation 3').fill('02-00-00-50-09-09');
    await page.getByLabel('Address, reservation 3').fill('192.168.50.20');
    await page.getByLabel('Host name, reservation 3').fill('twin');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    const address = page.getByLabel('Address, reservation 3');
    await page.waitForSelector('#res-error:not([hidden])');
    assert.equal(requests.filter((r) => r.path === SET_PATH).length, 0);
    assert.equal(await address.getAttribute('aria-invalid'), 'true');
    assert.match(await page.textContent(`#${(await address.getAttribute('aria-describedby')).split(' ')[0]}`),
      /192\.168\.50\.20 is already reserved for nas-backup \(02:00:00:50:00:20\)/);
    assert.match(await page.textContent('#res-error'), /Nothing was sent/);
    assert.equal(await address.inputValue(), '192.168.50.20');
    assert.equal(await page.getByLabel('Host name, reservation 3').inputValue(), 'twin');
    await screenshot(page, 'reservations-refused');
    assert.equal(server.file(STATIC), before);
    assert.deepEqual(await reservations(), seeded);
    await context.close();
  });

  test('CSV export then import gives the same list', async () => {
    const before = server.file(STATIC);
    const { page, context } = await openPage(browser, server, 'reservations');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(csv, 'identifier,address,hostname\r\n02:00:00:50:00:20,192.168.50.20,nas-backup\r\n'
      + '00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30,fd00:50::30,printer\r\n');

    // A file with a bad line changes nothing and names the line.
    await page.setInputFiles('#res-import', {
      name: 'bad.csv', mimeType: 'text/csv',
      buffer: Buffer.from('identifier,address,hostname\n02:00:00:50:00:21,192.168.50.21,ok\n02:00:00:50:00:22,192.168.50.999,bad\n'),
    });
    // The page reads the file asynchronously: wait for its verdict before reading it.
    await page.locator('#res-error', { hasText: 'Not imported' }).waitFor();
    assert.match(await page.textContent('#res-error'), /Not imported; the table is unchanged\. line 3: "192\.168\.50\.999" is not an IPv4 or IPv6 address/);
    assert.equal(await page.locator('#res-rows tr[data-key]').count(), 2);

    // Empty the table, import the export: the table holds what the device holds, nothing to save.
    await page.getByRole('button', { name: 'Remove reservation of nas-backup (02:00:00:50:00:20)' }).click();
    await page.getByRole('button', { name: `Remove reservation of printer (${seeded.ipv6[0].clid})` }).click();
    assert.equal(await page.locator('#res-rows tr[data-key]').count(), 0);
    await page.setInputFiles('#res-import', { name: 'reservations.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    assert.equal(await page.getByLabel(`Identifier, reservation of printer (${seeded.ipv6[0].clid})`).inputValue(), seeded.ipv6[0].clid);
    assert.ok(await page.getByRole('button', { name: 'Save reservations' }).isDisabled());
    // The export with one more line: saved, the device holds the three.
    const extra = { clid: '02:00:00:50:00:21', hostname: 'extra', ip: '192.168.50.21' };
    await page.setInputFiles('#res-import', { name: 'more.csv', mimeType: 'text/csv', buffer: Buffer.from(`${csv}${extra.clid},${extra.ip},${extra.hostname}\r\n`) });
    await page.getByRole('button', { name: 'Merge into the table' }).click();
    await page.getByLabel('Identifier, reservation 3').waitFor();
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (3).' }).waitFor();
    assert.deepEqual(await reservations(), { ipv4: [...seeded.ipv4, extra], ipv6: seeded.ipv6 });
    assert.notEqual(server.file(STATIC), before);
    await screenshot(page, 'reservations-desktop-light');
    await context.close();
  });

  test('an import into a filled table merges (the imported row wins, marked), or replaces all when asked', async () => {
    const { page, context } = await openPage(browser, server, 'reservations');
    const file = (name, lines) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(`identifier,address,hostname\n${lines.join('\n')}\n`) });
    // Same MAC as nas-backup with a new name, and one new reservation.
    const two = file('two.csv', ['02:00:00:50:00:20,192.168.50.20,nas-new', '02:00:00:50:00:21,192.168.50.21,extra']);
    await page.setInputFiles('#res-import', two);
    const choice = page.getByRole('region', { name: 'Import reservations' });
    await choice.waitFor();
    assert.match(await choice.textContent(), /merging adds 1 and replaces 1 of the table's rows .* the other 1 stay\. Replacing all drops the table's 2 rows/);
    await screenshot(page, 'reservations-import-choice');
    await choice.getByRole('button', { name: 'Merge into the table' }).click();
    const rows = page.locator('#res-rows tr[data-key]');
    assert.equal(await rows.count(), 3);
    assert.equal(await page.getByLabel('Host name, reservation of nas-backup (02:00:00:50:00:20)').inputValue(), 'nas-new');
    assert.match(await rows.nth(0).textContent(), /Changed by the import/);
    assert.match(await rows.nth(2).textContent(), /New from the import/);
    await page.getByRole('status').filter({ hasText: 'Merged 2 reservations from two.csv: 1 added, 1 replaced (marked).' }).waitFor();
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (3).' }).waitFor();
    assert.deepEqual(await reservations(), {
      ipv4: [{ clid: '02:00:00:50:00:20', hostname: 'nas-new', ip: '192.168.50.20' }, { clid: '02:00:00:50:00:21', hostname: 'extra', ip: '192.168.50.21' }],
      ipv6: seeded.ipv6,
    });

    // Replace all says how many rows it drops, and keeps only the file's.
    await page.setInputFiles('#res-import', file('one.csv', ['02:00:00:50:00:40,192.168.50.40,only']));
    await choice.getByRole('button', { name: 'Replace all (drops 3 rows)' }).click();
    assert.equal(await rows.count(), 1);
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (1).' }).waitFor();
    assert.deepEqual(await reservations(), { ipv4: [{ clid: '02:00:00:50:00:40', hostname: 'only', ip: '192.168.50.40' }], ipv6: [] });
    await context.close();
  });

  test("the device's limit is shown and held: an import past it is refused, a device that allows more takes more", async () => {
    // eth0 as a /16, so that 501 addresses fit in its network.
    const eth0 = (await server.api(API.server, 1, 'get')).data.data.find((e) => e.ifname === 'eth0');
    assert.ok((await server.api(API.server, 1, 'set', { ifname: 'eth0', ipv4: { ...eth0.ipv4, prefix: 16, dns2: '' } })).success);
    const hex = (n) => n.toString(16).padStart(2, '0');
    const lines = Array.from({ length: 501 }, (_, i) => `02:00:00:51:${hex(i >> 8)}:${hex(i & 255)},192.168.${60 + Math.floor(i / 250)}.${(i % 250) + 1},h${i}`);
    const big = { name: 'big.csv', mimeType: 'text/csv', buffer: Buffer.from(`${lines.join('\n')}\n`) };
    let { page, context } = await openPage(browser, server, 'reservations');
    await until(async () => /The device allows at most 500 of each\.$/.test(await page.textContent('#res-limit')));
    await page.setInputFiles('#res-import', big);
    await page.getByRole('button', { name: 'Replace all (drops 2 rows)' }).click();
    await page.locator('#res-error').getByText('Not imported; the table is unchanged. The device allows at most 500 IPv4 reservations; with big.csv the table would hold 501.').waitFor();
    assert.equal(await page.locator('#res-rows tr[data-key]').count(), 2);
    await context.close();

    // A device whose configuration allows 2,000.
    const info = path.join(server.root, 'etc.defaults/varoinfo.conf');
    fs.mkdirSync(path.dirname(info), { recursive: true });
    fs.appendFileSync(info, 'reservation_rule_max_count="2000"\n');
    ({ page, context } = await openPage(browser, server, 'reservations'));
    await until(async () => /The device allows at most 2,000 of each\.$/.test(await page.textContent('#res-limit')));
    await page.setInputFiles('#res-import', big);
    await page.getByRole('button', { name: 'Replace all (drops 2 rows)' }).click();
    await page.getByRole('status').filter({ hasText: "Imported 501 reservations from big.csv in place of the table's rows." }).waitFor();
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (501).' }).waitFor();
    assert.equal((await reservations()).ipv4.length, 501);
    await context.close();
  });

  test('status per reservation: in use, not seen, and a warning for a stored one outside every configured subnet', async () => {
    // Stored by another client of the API: the page shows why it can never be handed out.
    await server.api(API.reservation, 1, 'set', { reservationData: [
      { mac: '02:00:00:50:00:20', ip: '192.168.50.20', hostname: 'nas-backup' },
      { mac: '02:00:00:77:00:01', ip: '172.16.0.5' },
      { clid: seeded.ipv6[0].clid, ip: seeded.ipv6[0].ip, hostname: 'printer' }] });
    const { page, context } = await openPage(browser, server, 'reservations', { colorScheme: 'dark' });
    // The device's order: IPv4 reservations, then IPv6.
    const status = (n) => page.locator('#res-rows tr[data-key]').nth(n).locator('td.status');
    assert.match(await status(0).textContent(), /^In use/);
    assert.match(await status(1).textContent(), /^No lease seen here.*outside every configured IPv4 subnet/);
    assert.equal(await status(2).textContent(), 'No lease seen here');
    assert.doesNotMatch(await status(0).textContent(), /outside/);
    // The device's own limit, as its host tells it.
    assert.equal(await page.textContent('#res-limit'), '2 IPv4 and 1 IPv6 reservations. The device allows at most 500 of each.');
    await screenshot(page, 'reservations-desktop-dark');
    await context.close();
  });
});
