// The client list and the overview in the browser: the seeded clients with a live countdown,
// address order, the search by MAC in any spelling, the refresh that keeps the view, pool
// usage, a phone-sized screen and a list of 5,000 clients. Each scenario checks what the API
// and the files under the root say afterwards: looking never changes anything.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API, PHONE, launchBrowser, openPage, screenshot, skipReason, startServer, until } from './harness.mjs';

const skip = await skipReason();

const addressesOf = (page) => page.$$eval('#client-rows tr[data-key] td[data-label=Address]', (tds) => tds.map((td) => td.textContent));

describe('client list', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let reservationsBefore;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    reservationsBefore = server.file('etc/dhcpd/dhcpdStatic.ori');
  });
  after(async () => {
    // Nothing in this file changes the device.
    if (server) assert.equal(server.file('etc/dhcpd/dhcpdStatic.ori'), reservationsBefore);
    await browser?.close();
    await server?.stop();
  });

  test('shows the seeded clients, with the time left in the whole minutes the list gives', async () => {
    const { page, context, errors } = await openPage(browser, server, 'clients');
    const listed = await server.api(API.clients, 2, 'list', { ifname: 'all' });
    const all = [...listed.data.clientList.ipv4, ...listed.data.clientList.ipv6];
    assert.equal(await page.locator('#client-rows tr[data-key]').count(), all.length);
    assert.equal(await page.textContent('#client-count'), `${all.length} clients`);
    for (const name of ['laptop', 'phone', 'nas-backup', 'tablet', 'old-tv']) {
      assert.equal(await page.locator('#client-rows tr', { hasText: name }).count(), 1, name);
    }
    const row = (name) => page.locator('#client-rows tr', { hasText: name }).locator('td[data-label="Time left"]');
    assert.equal(await row('nas-backup').textContent(), 'unlimited');
    assert.equal(await row('old-tv').textContent(), 'expired');
    // The list gives whole minutes left; the page shows them as such (laptop: 86,000 s left
    // at seeding, 23 h 53 min).
    assert.match(await row('laptop').textContent(), /^23 h 5\d min$/);
    assert.match(await row('lab-0').textContent(), /^\d+ min$/);
    await screenshot(page, 'clients-desktop-light');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('finds devices by presence and maker, counts who is online per pool, exports what is shown', async () => {
    // What the host knows of two clients, as a device with a neighbour table and a
    // manufacturer list would answer (the demo root has neither): the rest stay offline.
    const known = {
      '192.168.50.101': { presence: 'online', vendor: 'Apple, Inc.', private_address: false },
      '192.168.50.102': { presence: 'idle', confirmed_ago: 90, vendor: 'Samsung Electronics Co.,Ltd', private_address: false },
    };
    const routes = (page) => page.route((url) => url.pathname === '/webapi/facts/devices', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      for (const d of body.data.devices) Object.assign(d, known[d.address]);
      await route.fulfill({ response, json: body });
    });
    const { page, context } = await openPage(browser, server, 'clients', { routes });
    await page.locator('#client-rows tr', { hasText: 'Apple, Inc.' }).waitFor();
    const cases = [
      [{ presence: 'online' }, ['192.168.50.101']],
      [{ presence: 'idle' }, ['192.168.50.102']],
      [{ vendor: 'Apple, Inc.' }, ['192.168.50.101']],
      [{ search: 'apple' }, ['192.168.50.101']],
      [{ search: 'Samsung', presence: 'online' }, []],
    ];
    for (const [filters, expected] of cases) {
      await page.getByLabel('Presence').selectOption(filters.presence ?? '');
      await page.getByLabel('Manufacturer').selectOption(filters.vendor ?? '');
      await page.getByLabel('Search', { exact: true }).fill(filters.search ?? '');
      assert.deepEqual(await addressesOf(page), expected, JSON.stringify(filters));
    }
    await page.getByLabel('Search', { exact: true }).fill('');
    await page.getByLabel('Presence').selectOption('online');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export shown clients (CSV)' }).click()]);
    const csv = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
    assert.equal(csv[0], 'interface,address,identifier,hostname,manufacturer,presence,time_left,reservation');
    assert.match(csv[1], /^eth0,192\.168\.50\.101,02:00:00:50:01:01,laptop,"Apple, Inc\.",online,23 h 5\d min,$/);
    assert.deepEqual(csv.slice(2), ['']);
    await page.getByRole('tab', { name: 'Overview' }).click();
    assert.match(await page.locator('.card', { hasText: 'eth0' }).locator('.usage').first().textContent(), /· 1 online now/);
    await context.close();
  });

  test('sorts by address as addresses, both ways', async () => {
    const { page, context } = await openPage(browser, server, 'clients');
    await page.click('th[data-sort=hostname] button');
    await page.click('th[data-sort=ip] button');
    assert.equal(await page.getAttribute('th[data-sort=ip]', 'aria-sort'), 'ascending');
    const expected = [...Array(9).keys()].map((i) => `10.0.1.1${i}`)
      .concat(['192.168.50.20', '192.168.50.101', '192.168.50.102', '192.168.50.150', 'fd00:50::130']);
    assert.deepEqual(await addressesOf(page), expected);
    await page.click('th[data-sort=ip] button');
    assert.equal(await page.getAttribute('th[data-sort=ip]', 'aria-sort'), 'descending');
    assert.deepEqual(await addressesOf(page), [...expected].reverse());
    await context.close();
  });

  test('one search box finds a client by a MAC in any spelling, a host name or an address', async () => {
    const { page, context } = await openPage(browser, server, 'clients');
    const cases = [
      ['02-00-00-50-01-02', ['192.168.50.102']],
      ['020000500102', ['192.168.50.102']],
      ['02:00:00:50:01:02'.toUpperCase(), ['192.168.50.102']],
      ['LAPTOP', ['192.168.50.101']],
      ['fd00:50::1', ['fd00:50::130']],
      ['10.0.1.18', ['10.0.1.18']],
      ['no-such-client', []],
    ];
    for (const [query, found] of cases) {
      await page.fill('#client-search', query);
      assert.deepEqual(await addressesOf(page), found, query);
    }
    await page.fill('#client-search', '02-00-00-50-01-02');
    await screenshot(page, 'clients-search-mac');
    // The filters narrow the same list.
    await page.fill('#client-search', '');
    await page.selectOption('#client-if', 'eth1');
    assert.equal((await addressesOf(page)).length, 9);
    await page.selectOption('#client-if', '');
    await page.selectOption('#client-family', '6');
    assert.deepEqual(await addressesOf(page), ['fd00:50::130']);
    await page.selectOption('#client-family', '');
    await page.selectOption('#client-kind', 'reserved');
    assert.deepEqual(await addressesOf(page), ['192.168.50.20']);
    await context.close();
  });

  test('auto-refresh asks once per refresh and keeps sort, filter, selection, focus and scroll; the switch pauses it', async () => {
    // The timed refresh of a page that does not follow the event stream.
    const { page, context, requests } = await openPage(browser, server, 'clients', { query: '?refresh=1&live=0', viewport: { width: 1280, height: 640 } });
    await page.click('th[data-sort=hostname] button');
    await page.click('th[data-sort=hostname] button');
    await page.selectOption('#client-kind', 'dynamic');
    const box = page.getByRole('checkbox', { name: 'Select 192.168.50.101' });
    await box.check();
    await box.focus();
    const order = await addressesOf(page);
    const scrolled = await page.evaluate(() => {
      const wrap = document.querySelector('#view-clients .table-wrap');
      wrap.scrollTop = 120;
      return wrap.scrollTop;
    });
    assert.ok(scrolled > 0, 'the table scrolls within itself');
    const count = requests.length;
    await until(() => requests.length >= count + 2);
    const refreshes = requests.slice(count);
    assert.ok(refreshes.length >= 2);
    // Each refresh reads the client list and the reservations (the reservation table follows
    // the device while it has no edits), and the service's state is read on its own timer;
    // nothing else.
    const paths = new Set([`/webapi/${API.clients}/2/list`, `/webapi/${API.reservation}/2/get`, '/webapi/device/service']);
    assert.ok(refreshes.every((r) => paths.has(r.path)), JSON.stringify(refreshes));
    assert.deepEqual(await addressesOf(page), order);
    assert.equal(await page.getAttribute('th[data-sort=hostname]', 'aria-sort'), 'descending');
    assert.equal(await page.inputValue('#client-kind'), 'dynamic');
    assert.ok(await box.isChecked());
    assert.ok(await box.evaluate((el) => el === document.activeElement));
    assert.equal(await page.evaluate(() => document.querySelector('#view-clients .table-wrap').scrollTop), scrolled);
    assert.equal(await page.textContent('#client-remove'), 'Remove 1 selected lease');

    await page.getByRole('switch', { name: 'Auto-refresh' }).uncheck();
    // A refresh that began just before the switch may still be sending (the list is read by
    // a worker, a message away, and the test hears of each request a moment later): the
    // requests are counted once none came for longer than a refresh period, which a running
    // auto-refresh never allows.
    await until(() => Date.now() - requests.at(-1).at > 1500, 10000);
    const paused = requests.length;
    await page.waitForTimeout(2500);
    assert.equal(requests.length, paused);
    assert.equal(await page.textContent('#refresh-state'), 'Auto-refresh paused');
    await context.close();
  });

  test('pool usage shows leased and reserved addresses against the range, with warning colours', async () => {
    const { page, context } = await openPage(browser, server, 'overview', { colorScheme: 'dark' });
    const meter = (name) => page.getByRole('meter', { name });
    // eth0: .101 and .102 are leased inside .100-.199; the expired .150 and the reserved
    // .20 (outside the range) do not count.
    assert.equal(await meter('IPv4 pool of eth0').getAttribute('aria-valuetext'), '2 of 100 addresses in use (2 %)');
    assert.equal(await meter('IPv6 pool of eth0').getAttribute('aria-valuetext'), '1 of 256 addresses in use (0.4 %)');
    assert.equal(await meter('IPv4 pool of eth1').getAttribute('aria-valuetext'), '9 of 10 addresses in use (90 %)');
    assert.match(await meter('IPv4 pool of eth1').getAttribute('class'), /\bcrit\b/);
    assert.match(await meter('IPv4 pool of eth0').getAttribute('class'), /\bfine\b/);
    await screenshot(page, 'overview-desktop-dark');
    await context.close();
  });

  test('a phone-sized screen shows the list as cards without page-wide horizontal scrolling', async () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const view of ['clients', 'overview', 'reservations', 'settings']) {
        const { page, context } = await openPage(browser, server, view, { viewport: PHONE, colorScheme });
        const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
        assert.ok(widths.scroll <= widths.client, `${view} ${colorScheme}: ${widths.scroll} > ${widths.client}`);
        if (view === 'clients') {
          assert.ok(await page.locator('#client-rows tr', { hasText: 'tablet' }).isVisible());
          await screenshot(page, `clients-phone-${colorScheme}`);
        } else if (colorScheme === 'dark' || view === 'overview') {
          await screenshot(page, `${view}-phone-${colorScheme}`);
        }
        await context.close();
      }
    }
  });
});

describe('client list with 5,000 clients', { skip: skip ?? false }, () => {
  let server;
  let browser;
  before(async () => {
    // dnsmasq's lease file and the lease log as the recorder leaves them, written at once.
    server = await startServer({
      prepare(root) {
        const expiry = Math.floor(Date.now() / 1000) + 7200;
        const lease = [];
        const log = [];
        for (let i = 0; i < 5000; i++) {
          const mac = `02:00:0a:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}:01`;
          const ip = `10.8.${i >> 8}.${i & 255}`;
          lease.push(`${expiry} ${mac} ${ip} bulk-${i} *`);
          log.push(`${expiry} ${mac} ${ip} bulk-${i} eth0`);
        }
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd.conf.leases'), `${lease.join('\n')}\n`);
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd-leases.log'), `${log.join('\n')}\n`);
      },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('shows one page of rows at a time, and search and paging reach every client', async () => {
    const { page, context, requests } = await openPage(browser, server, 'clients');
    const listed = await server.api(API.clients, 2, 'list', { ifname: 'all' });
    const total = listed.data.clientList.ipv4.length + listed.data.clientList.ipv6.length;
    assert.ok(total >= 5000);
    assert.equal(await page.textContent('#client-count'), `${total.toLocaleString('en')} clients`);
    assert.equal(await page.locator('#client-rows tr[data-key]').count(), 100);
    assert.equal(await page.textContent('#client-page'), `1–100 of ${total.toLocaleString('en')}`);
    await page.click('#client-next');
    assert.equal(await page.textContent('#client-page'), `101–200 of ${total.toLocaleString('en')}`);
    await page.fill('#client-search', 'bulk-4999');
    assert.deepEqual(await addressesOf(page), ['10.8.19.135']);
    // The whole list came in one request, not one per row.
    assert.equal(requests.filter((r) => r.path.includes('ClientList')).length, 1);
    await screenshot(page, 'clients-5000');
    await context.close();
  });
});
