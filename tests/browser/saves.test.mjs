// What becomes of a save in the browser when things go wrong around it: what is typed while
// a slow save runs stays (marked unsaved), a double click sends one set, a lost answer is
// followed by a read that says what the device holds (and a second save is no conflict with
// the person's own), a host restart with a change made meanwhile from the command line shows
// up by itself, and two tabs that save the same settings or WPAD option see each other's
// change instead of undoing it.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { API, answerLater, gate, launchBrowser, loseAnswer, openPage, screenshot, skipReason, startServer, until, untilReads } from './harness.mjs';

const skip = await skipReason();
const NAS = 'reservation of nas-backup (02:00:00:50:00:20)';
const PRINTER = 'reservation of printer (00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30)';

describe('saves', { skip: skip ?? false }, () => {
  let server;
  let browser;
  beforeEach(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  afterEach(async () => {
    await browser?.close();
    await server?.stop();
  });

  const ipv4Of = async (ifname) => (await server.api(API.server, 1, 'get')).data.data.find((e) => e.ifname === ifname).ipv4;
  const reservations = async () => (await server.api(API.reservation, 2, 'get')).data.reservationList;
  const wpadOf = async (ifname) => (await server.api(API.wpad, 1, 'get', { ifname })).data;
  // The statuses of the page's sets of `api`, in the order they were answered.
  const setsOf = (page, api) => {
    const statuses = [];
    page.on('response', (r) => {
      const p = new URL(r.url()).pathname;
      if (p.startsWith(`/webapi/${api}/`) && p.endsWith('/set')) statuses.push(r.status());
    });
    return statuses;
  };

  test('what is typed during a slow save stays, marked unsaved; a double click sends one set', async () => {
    const { page, context, requests } = await openPage(browser, server, 'reservations');
    const slow = gate();
    await answerLater(page, API.reservation, 'set', slow.held);
    await page.getByLabel(`Host name, ${NAS}`).fill('nas-a');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('button', { name: 'Saving…' }).waitFor();
    // The device has stored the list (its change event reaches the page) while the answer waits.
    await until(async () => (await reservations()).ipv4[0].hostname === 'nas-a');
    await page.getByLabel(`Host name, ${PRINTER}`).fill('printer-b');
    slow.release();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (2). The changes made since are not saved yet.' }).waitFor();
    assert.equal(await page.getByLabel(`Host name, ${PRINTER}`).inputValue(), 'printer-b');
    assert.equal(await page.textContent('#res-edits'), 'Unsaved changes.');
    assert.equal((await reservations()).ipv6[0].hostname, 'printer');
    // The later edit saves on top of the first, without a conflict.
    const sets = setsOf(page, API.reservation);
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (2).' }).waitFor();
    assert.deepEqual(sets, [200]);
    assert.deepEqual([(await reservations()).ipv4[0].hostname, (await reservations()).ipv6[0].hostname], ['nas-a', 'printer-b']);

    // The IPv4 form alike; two clicks on its Save send one set.
    await page.getByRole('tab', { name: 'Settings' }).click();
    const form = page.getByRole('form', { name: 'IPv4 server of eth0' });
    const settingsSlow = gate();
    await answerLater(page, API.server, 'set', settingsSlow.held);
    await form.getByLabel('Lease time', { exact: true }).fill('12');
    await form.getByLabel('Lease time: unit').selectOption('hours');
    const setsBefore = requests.filter((r) => r.path === `/webapi/${API.server}/1/set`).length;
    await form.getByRole('button', { name: 'Save IPv4' }).dblclick();
    await until(async () => (await ipv4Of('eth0')).lease === 43200);
    await form.getByLabel('Domain').fill('typed.lan');
    settingsSlow.release();
    await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved. The changes made since are not saved yet.' }).waitFor();
    assert.equal(await form.getByLabel('Domain').inputValue(), 'typed.lan');
    assert.ok(await form.getByRole('button', { name: 'Discard changes' }).isVisible());
    assert.equal(requests.filter((r) => r.path === `/webapi/${API.server}/1/set`).length - setsBefore, 1);
    assert.equal((await ipv4Of('eth0')).domain, 'demo.lan');
    await form.getByRole('button', { name: 'Save IPv4' }).click();
    await page.getByRole('status').filter({ hasText: /^IPv4 settings of eth0 saved\.$/ }).waitFor();
    assert.deepEqual([(await ipv4Of('eth0')).lease, (await ipv4Of('eth0')).domain], [43200, 'typed.lan']);
    await context.close();
  });

  test('a lost answer is followed by a read: "saved", and the next save is no conflict', async () => {
    const { page, context } = await openPage(browser, server, 'reservations');
    const sets = setsOf(page, API.reservation);
    await loseAnswer(page, API.reservation, 'set');
    await page.getByLabel(`Host name, ${NAS}`).fill('nas-lost');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (2). The answer was lost; the device holds the list as sent.' }).waitFor();
    assert.equal(await page.locator('#res-error:not([hidden])').count(), 0);
    await page.getByLabel(`Host name, ${PRINTER}`).fill('printer-2');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: /^Reservations saved \(2\)\.$/ }).waitFor();
    assert.deepEqual(sets, [200]);
    assert.deepEqual([(await reservations()).ipv4[0].hostname, (await reservations()).ipv6[0].hostname], ['nas-lost', 'printer-2']);

    await page.getByRole('tab', { name: 'Settings' }).click();
    const form = page.getByRole('form', { name: 'IPv4 server of eth0' });
    await loseAnswer(page, API.server, 'set');
    await form.getByLabel('Domain').fill('lost.lan');
    await form.getByRole('button', { name: 'Save IPv4' }).click();
    await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved (the answer was lost; the device holds what was sent).' }).waitFor();
    assert.equal((await ipv4Of('eth0')).domain, 'lost.lan');
    await screenshot(page, 'settings-lost-answer');
    await context.close();
  });

  test('a change made from the command line while the host restarts shows up by itself', async () => {
    const { page, context } = await openPage(browser, server, 'reservations');
    await page.locator('#refresh-state', { hasText: 'live' }).waitFor();
    await server.restart(() => {
      server.cli(API.reservation, 1, 'set', { reservationData: [
        { mac: '02:00:00:50:00:20', ip: '192.168.50.20', hostname: 'nas-backup' },
        { mac: '02:00:00:50:00:77', ip: '192.168.50.77', hostname: 'from-cli' }] });
      server.cli(API.server, 1, 'set', { ifname: 'eth1', ipv4: { enable: true, begin: '10.0.1.10', end: '10.0.1.99', prefix: 24, gateway: '10.0.1.1', dns1: '10.0.1.1', dns2: '', domain: 'cli.lan', lease: 86400, use_host_dns: false } });
    });
    const started = Date.now();
    await page.waitForFunction(() => [...document.querySelectorAll('#res-rows input')].some((i) => i.value === 'from-cli'), null, { timeout: 15000 });
    assert.equal(await page.locator('#res-rows tr[data-key]').count(), 2);
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.locator('.card', { hasText: 'eth1' }).getByText('cli.lan').waitFor({ timeout: Math.max(1000, 15000 - (Date.now() - started)) });
    assert.equal(await page.getByRole('button', { name: 'Try again' }).count(), 0);
    await context.close();
  });

  test('a field being typed in keeps the focus when the settings shown are read again', async () => {
    const { page, context } = await openPage(browser, server, 'settings');
    await page.locator('#refresh-state', { hasText: 'live' }).waitFor();
    const domain = page.getByRole('form', { name: 'IPv4 server of eth0' }).getByLabel('Domain');
    await domain.click();
    await page.keyboard.press('End');
    await page.keyboard.type('.a');
    // Another interface changes on the device: the page reads the settings and shows it.
    const changed = await server.api(API.server, 1, 'set', { ifname: 'eth1', ipv4: { enable: true, begin: '10.0.1.10', end: '10.0.1.99', prefix: 24, gateway: '10.0.1.1', dns1: '10.0.1.1', dns2: '', domain: 'elsewhere.lan', lease: 86400, use_host_dns: false } });
    assert.equal(changed.success, true, JSON.stringify(changed));
    await until(async () => (await page.getByRole('form', { name: 'IPv4 server of eth1' }).getByLabel('Domain').inputValue()) === 'elsewhere.lan');
    await page.keyboard.type('b');
    assert.equal(await domain.inputValue(), 'demo.lan.ab');
    await context.close();
  });

  test('two tabs saving the same settings or WPAD option: a conflict with both sides, nothing undone', async () => {
    const one = await openPage(browser, server, 'settings');
    const two = await openPage(browser, server, 'settings');
    const v4 = (p) => p.getByRole('form', { name: 'IPv4 server of eth0' });
    // Both tabs edit; tab one saves first (tab two keeps its edits through the change event).
    await v4(two.page).getByLabel('Domain').fill('two.lan');
    await v4(one.page).getByLabel('Lease time', { exact: true }).fill('12');
    await v4(one.page).getByLabel('Lease time: unit').selectOption('hours');
    await v4(one.page).getByRole('button', { name: 'Save IPv4' }).click();
    await one.page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved.' }).waitFor();
    await v4(two.page).getByRole('button', { name: 'Save IPv4' }).click();
    const conflict = v4(two.page).getByRole('region', { name: 'Changed on the device' });
    await conflict.waitFor();
    assert.deepEqual(await conflict.locator('li').allTextContents(), ['Lease time: 1 day → 12 hours', 'Domain: demo.lan → two.lan']);
    assert.match(await conflict.textContent(), /Changed on the device since you started.*Lease time.*Your changes.*Domain/);
    assert.equal((await ipv4Of('eth0')).lease, 43200);
    assert.equal((await ipv4Of('eth0')).domain, 'demo.lan');
    await screenshot(two.page, 'settings-conflict');
    await conflict.getByRole('button', { name: /^Merge/ }).click();
    assert.equal(await v4(two.page).getByLabel('Domain').inputValue(), 'two.lan');
    assert.equal(await v4(two.page).getByLabel('Lease time', { exact: true }).inputValue(), '12');
    await v4(two.page).getByRole('button', { name: 'Save IPv4' }).click();
    await two.page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved.' }).waitFor();
    assert.deepEqual([(await ipv4Of('eth0')).lease, (await ipv4Of('eth0')).domain], [43200, 'two.lan']);

    const wpad = (p) => p.getByRole('form', { name: 'WPAD of eth0' });
    await wpad(one.page).getByLabel('WPAD URL', { exact: true }).fill('http://192.168.50.1/one.pac');
    await wpad(two.page).getByLabel('WPAD URL', { exact: true }).fill('http://192.168.50.1/two.pac');
    await wpad(one.page).getByRole('button', { name: 'Save WPAD' }).click();
    await one.page.getByRole('status').filter({ hasText: 'WPAD settings of eth0 saved.' }).waitFor();
    await wpad(two.page).getByRole('button', { name: 'Save WPAD' }).click();
    const wpadConflict = wpad(two.page).getByRole('region', { name: 'Changed on the device' });
    await wpadConflict.waitFor();
    assert.match(await wpadConflict.textContent(), /WPAD URL: http:\/\/192\.168\.50\.1\/wpad\.dat → http:\/\/192\.168\.50\.1\/one\.pac.*Your changes.*→ http:\/\/192\.168\.50\.1\/two\.pac/);
    assert.equal((await wpadOf('eth0')).url, 'http://192.168.50.1/one.pac');
    await wpadConflict.getByRole('button', { name: /^Take the device's/ }).click();
    await untilReads(() => wpad(two.page).getByLabel('WPAD URL', { exact: true }).inputValue(), 'http://192.168.50.1/one.pac');
    assert.equal((await wpadOf('eth0')).url, 'http://192.168.50.1/one.pac');
    await one.context.close();
    await two.context.close();
  });
});
