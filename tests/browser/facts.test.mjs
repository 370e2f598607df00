// The device facts in the page: the host's event stream brings a new lease into the client
// list without a reload and without a read of the whole list; the Device column names the
// manufacturer (or a private address), and a device's history opens on demand; a lease that
// the list's rewrite drops leaves the page; the overview charts each pool over time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API, PHONE, launchBrowser, openPage, screenshot, skipReason, startServer, untilReads } from './harness.mjs';

const skip = await skipReason();
const LOG = 'etc/dhcpd/dhcpd-leases.log';

describe('device facts, live', { skip: skip ?? false }, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a new lease appears within a second or two, with its manufacturer and history, and leaves when dropped', async () => {
    const { page, context, requests, errors } = await openPage(browser, server, 'clients');
    const laptop = page.locator('#client-rows tr', { hasText: '192.168.50.101' });
    await laptop.locator('td[data-label=Device]', { hasText: 'Private address' }).waitFor();
    await page.locator('#refresh-state', { hasText: 'live' }).waitFor();
    const lists = () => requests.filter((r) => r.path.endsWith('/list')).length;
    const listsBefore = lists();

    // The lease recorder's way: one record appended to the log.
    const expiry = Math.floor(Date.now() / 1000) + 7200;
    const appended = Date.now();
    fs.appendFileSync(path.join(server.root, LOG), `${expiry} 00:16:3e:12:34:56 192.168.50.123 new-camera eth0\n`);
    const row = page.locator('#client-rows tr', { hasText: '192.168.50.123' });
    await row.waitFor({ timeout: 5000 });
    const shownAfter = Date.now() - appended;
    assert.ok(shownAfter < 5000, `shown after ${shownAfter} ms`);
    assert.equal(lists(), listsBefore, 'the whole list was read again');
    assert.match(await row.locator('td[data-label=Device]').textContent(), /Xensource, Inc\./);
    assert.match(await row.locator('td[data-label=Device]').textContent(), /first seen just now/);
    assert.match(await row.locator('td[data-label="Time left"]').textContent(), /^(1 h 59 min|2 h 00 min)$/);
    await screenshot(page, 'facts-new-client');

    await row.getByRole('button', { name: 'History of new-camera' }).click();
    const dialog = page.getByRole('dialog', { name: /Device 00:16:3e:12:34:56/ });
    await dialog.locator('td', { hasText: '192.168.50.123' }).waitFor();
    assert.match(await dialog.textContent(), /Xensource, Inc\./);
    await screenshot(page, 'facts-history');
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'History');

    // The list's rewrite drops the record: the row goes.
    const text = server.file(LOG).split('\n').filter((l) => !l.includes('192.168.50.123')).join('\n');
    const tmp = path.join(server.root, 'etc/dhcpd/.dhcpd-leases.log.test');
    fs.writeFileSync(tmp, text);
    fs.renameSync(tmp, path.join(server.root, LOG));
    await row.waitFor({ state: 'detached' });
    assert.equal(lists(), listsBefore);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the Device column and the history dialog read on a phone and in dark mode', async () => {
    for (const [viewport, colorScheme, name] of [[undefined, 'dark', 'facts-clients-dark'], [PHONE, 'light', 'facts-clients-phone'], [PHONE, 'dark', 'facts-clients-phone-dark']]) {
      const { page, context, errors } = await openPage(browser, server, 'clients', { viewport, colorScheme });
      const laptop = page.locator('#client-rows tr', { hasText: '192.168.50.101' });
      await laptop.locator('td[data-label=Device]', { hasText: 'Private address' }).waitFor();
      await screenshot(page, name, { fullPage: false });
      await laptop.getByRole('button', { name: 'History of laptop' }).click();
      await page.getByRole('dialog', { name: /Device 02:00:00:50:01:01/ }).locator('td', { hasText: '192.168.50.101' }).waitFor();
      await screenshot(page, `${name}-history`, { fullPage: false });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('the overview charts each pool over 24 hours and 7 days, on a phone in dark mode too', async () => {
    for (const [viewport, colorScheme, name] of [[undefined, 'light', 'facts-charts'], [PHONE, 'dark', 'facts-charts-phone-dark']]) {
      const { page, context, errors } = await openPage(browser, server, 'overview', { viewport, colorScheme });
      const chart = page.getByRole('img', { name: /^Last 24 hours: / }).first();
      await chart.waitFor();
      assert.match(await chart.getAttribute('aria-label'), /^Last 24 hours: (now \d+ of \d+ in use|no samples yet)/);
      assert.ok(await page.getByRole('img', { name: /^Last 7 days: / }).count() >= 1);
      await screenshot(page, name);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test("a pool's bar and both charts give one figure, rounded alike, and follow a range change", async () => {
    const { page, context } = await openPage(browser, server, 'overview');
    const card = page.locator('.card', { hasText: 'eth0' });
    // The bar's figure, and each chart's "now", as "USED of SIZE (SHARE)".
    const figures = async () => {
      const bar = (await card.getByRole('meter', { name: 'IPv4 pool of eth0' }).getAttribute('aria-valuetext')).replace(' addresses in use', '');
      const labels = await card.locator('.charts').first().getByRole('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('aria-label')));
      const charts = labels.map((l) => /now (.*) in use (\(.*?\))/.exec(l)?.slice(1).join(' '));
      return [bar, ...charts].join(' | ');
    };
    await untilReads(figures, '2 of 100 (2 %) | 2 of 100 (2 %) | 2 of 100 (2 %)');
    const eth0 = (await server.api(API.server, 1, 'get')).data.data.find((e) => e.ifname === 'eth0');
    assert.ok((await server.api(API.server, 1, 'set', { ifname: 'eth0', ipv4: { ...eth0.ipv4, end: '192.168.50.149', dns2: '' } })).success);
    await untilReads(figures, '2 of 50 (4 %) | 2 of 50 (4 %) | 2 of 50 (4 %)');
    await context.close();
  });

  test("the pool's figure is the host's own count when its answer carries one", async () => {
    // A host whose pool answer carries its count of the pool now (used, size, leased,
    // reserved): the page shows that figure, not one of its own.
    const routes = (page) => page.route((url) => url.pathname === '/webapi/facts/pool', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      const url = new URL(route.request().url());
      if (url.searchParams.get('ifname') === 'eth1' && url.searchParams.get('family') === '4') Object.assign(body.data, { used: 7, size: 10, leased: 6, reserved: 1 });
      await route.fulfill({ response, json: body });
    });
    const { page, context } = await openPage(browser, server, 'overview', { routes });
    const card = page.locator('.card', { hasText: 'eth1' });
    const meter = card.getByRole('meter', { name: 'IPv4 pool of eth1' });
    await untilReads(() => meter.getAttribute('aria-valuetext'), '7 of 10 addresses in use (70 %)');
    assert.match(await card.locator('.usage').textContent(), /6 leased, 1 reserved inside the range/);
    assert.match(await card.getByRole('img', { name: /^Last 24 hours: / }).getAttribute('aria-label'), /^Last 24 hours: now 7 of 10 in use \(70 %\)/);
    await context.close();
  });
});
