// What the page must never lose: a view that could not read its data saves nothing, a whole-list
// save does not drop reservations made elsewhere (in the same tab or another), the device's own
// DHCP client settings are read before they are saved and only changed ones are sent, and no
// refresh discards what is being typed. Each scenario checks the device through its API.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { API, gate, launchBrowser, openPage, screenshot, skipReason, startServer, troubleWith, until } from './harness.mjs';

const skip = await skipReason();
const STATIC = 'etc/dhcpd/dhcpdStatic.ori';
const SET_PATH = `/webapi/${API.reservation}/1/set`;
// How a screen reader names the first stored reservation's row: by its content.
const NAS = 'reservation of nas-backup (02:00:00:50:00:20)';

describe('never lose data', { skip: skip ?? false }, () => {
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

  const reservations = async () => (await server.api(API.reservation, 2, 'get')).data.reservationList;
  const ids = async () => {
    const list = await reservations();
    return [...list.ipv4, ...list.ipv6].map((r) => r.clid).sort();
  };

  test('reservations that failed to load, or load slowly, cannot be saved; a retry loads them', async () => {
    const before = server.file(STATIC);
    // A slow device answers once the page was seen waiting for it.
    const slow = gate();
    for (const trouble of [{ status: 500 }, { held: slow.held }]) {
      const { page, context, requests } = await openPage(browser, server, 'reservations', {
        ready: false, routes: (p) => troubleWith(p, API.reservation, 'get', trouble),
      });
      const save = page.getByRole('button', { name: 'Save reservations' });
      if (trouble.status) {
        await page.getByRole('alert').filter({ hasText: 'Could not read the reservations' }).first().waitFor();
        assert.equal(await page.locator('#res-rows tr[data-key]').count(), 0);
        assert.equal(await page.locator('#view-reservations', { hasText: 'No reservations.' }).count(), 0);
        await screenshot(page, 'reservations-load-failed');
      } else {
        await page.locator('#res-state', { hasText: 'Loading the reservations' }).waitFor();
      }
      assert.ok(await save.isDisabled());
      assert.ok(await page.getByRole('button', { name: 'Add reservation' }).isDisabled());
      assert.ok(!requests.some((r) => r.path === SET_PATH));
      if (trouble.status) {
        await context.unrouteAll();
        await page.locator('#res-state').getByRole('button', { name: 'Try again' }).click();
      } else {
        slow.release();
      }
      await page.getByLabel(`Identifier, ${NAS}`).waitFor();
      assert.equal(await page.getByLabel(`Host name, ${NAS}`).inputValue(), 'nas-backup');
      await context.close();
    }
    assert.equal(server.file(STATIC), before);
  });

  test('a reservation made from the client list while the table has edits is not deleted by saving the table', async () => {
    const { page, context } = await openPage(browser, server, 'reservations');
    // The table's save is conditional: the host refuses it (412) as the list changed since.
    // Each answer's record is kept in the order the answers came (reading the request's
    // headers takes a round trip of its own, which may end after the page showed the answer).
    const sets = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === SET_PATH) sets.push(r.request().allHeaders().then((headers) => ({ status: r.status(), ifMatch: headers['if-match'] ?? null })));
    });
    await page.getByLabel(`Host name, ${NAS}`).fill('nas-main');
    await page.getByRole('tab', { name: 'Clients' }).click();
    await page.getByRole('button', { name: 'Reserve 192.168.50.102 for phone' }).click();
    await page.getByRole('dialog').getByLabel('Address', { exact: true }).fill('192.168.50.30');
    await page.getByRole('button', { name: 'Save reservation' }).click();
    await page.getByRole('status').filter({ hasText: 'Reserved 192.168.50.30 for phone' }).waitFor();
    await page.getByRole('tab', { name: 'Reservations' }).click();
    // The edit is still there; saving meets the newer list and says so.
    assert.equal(await page.getByLabel(`Host name, ${NAS}`).inputValue(), 'nas-main');
    await page.getByRole('button', { name: 'Save reservations' }).click();
    const conflict = page.locator('#res-conflict');
    await conflict.waitFor();
    assert.match(await conflict.textContent(), /Changed on the device since you started.*Added 02:00:00:50:01:02 → 192\.168\.50\.30 \(phone\)/);
    assert.match(await conflict.textContent(), /Your changes.*Changed 02:00:00:50:00:20 → 192\.168\.50\.20 \(nas-backup\) to 192\.168\.50\.20 \(nas-main\)/);
    assert.ok((await ids()).includes('02:00:00:50:01:02'));
    const answered = await Promise.all(sets);
    assert.deepEqual(answered.map((x) => x.status), [200, 412]);
    assert.ok(answered.every((x) => /^"[0-9a-f]+"$/.test(x.ifMatch)), JSON.stringify(answered));
    await screenshot(page, 'reservations-conflict');
    await conflict.getByRole('button', { name: /^Merge/ }).click();
    await page.getByRole('button', { name: 'Save reservations' }).click();
    await page.getByRole('status').filter({ hasText: 'Reservations saved (3).' }).waitFor();
    const stored = await reservations();
    assert.deepEqual(stored.ipv4.map((r) => [r.clid, r.hostname]).sort(), [['02:00:00:50:00:20', 'nas-main'], ['02:00:00:50:01:02', 'phone']]);
    assert.equal(stored.ipv6.length, 1);
    await context.close();
  });

  test('an unedited table follows the device; a save in one tab keeps what another tab added', async () => {
    const one = await openPage(browser, server, 'reservations', { query: '?refresh=1' });
    const two = await openPage(browser, server, 'reservations', { query: '?refresh=1' });
    // Tab one adds a reservation; tab two, without edits, shows it at its next refresh.
    await one.page.getByRole('button', { name: 'Add reservation' }).click();
    await one.page.getByLabel('Identifier, reservation 3').fill('02:00:00:50:00:44');
    await one.page.getByLabel('Address, reservation 3').fill('192.168.50.44');
    await one.page.getByRole('button', { name: 'Save reservations' }).click();
    await one.page.getByRole('status').filter({ hasText: 'Reservations saved (3).' }).waitFor();
    await two.page.waitForFunction(() => [...document.querySelectorAll('#res-rows input')].some((i) => i.value === '192.168.50.44'));
    // Tab two edits and saves: tab one's reservation stays.
    await two.page.getByLabel('Host name, reservation of printer (00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30)').fill('printer-2');
    await two.page.getByRole('button', { name: 'Save reservations' }).click();
    await two.page.getByRole('status').filter({ hasText: 'Reservations saved (3).' }).waitFor();
    assert.deepEqual(await ids(), ['00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30', '02:00:00:50:00:20', '02:00:00:50:00:44']);
    assert.equal((await reservations()).ipv6[0].hostname, 'printer-2');
    await one.context.close();
    await two.context.close();
  });

  test("the device's DHCP client settings are read by themselves and only the changed one is sent", async () => {
    const stored = { clientID: 'client-7', classID: 'class-7', option: 'opt-7' };
    const apis = { clientID: API.clientId, classID: API.classId, option: API.option };
    for (const [f, api] of Object.entries(apis)) assert.ok((await server.api(api, 1, 'set', { ifname: 'eth0', [f]: stored[f] })).success);
    const { page, context, requests } = await openPage(browser, server, 'settings');
    const form = page.getByRole('form', { name: 'This device as a DHCP client' });
    assert.equal(await form.getByLabel('Client ID', { exact: true }).inputValue(), 'client-7');
    await form.getByLabel('Host name', { exact: true }).fill('nas-7');
    await page.getByRole('button', { name: 'Save client settings' }).click();
    await page.getByRole('status').filter({ hasText: 'DHCP client settings of eth0 saved.' }).waitFor();
    assert.deepEqual(requests.filter((r) => r.path.includes('DHCPClient') && r.path.endsWith('/set')).map((r) => r.path),
      [`/webapi/${API.hostname}/1/set`]);
    for (const [f, api] of Object.entries(apis)) assert.equal((await server.api(api, 1, 'get', { ifname: 'eth0' })).data[f], stored[f]);
    assert.equal((await server.api(API.hostname, 1, 'get', { ifname: 'eth0' })).data.hostname, 'nas-7');
    await context.close();
  });

  test('neither "Refresh now" nor the timed refresh discards what is typed in a form or the table', async () => {
    // The timed refresh of a page that does not follow the event stream.
    const { page, context, requests } = await openPage(browser, server, 'settings', { query: '?refresh=1&live=0' });
    const v4 = page.getByRole('form', { name: 'IPv4 server of eth0' });
    await v4.getByLabel('Lease time', { exact: true }).fill('7');
    await page.getByRole('tab', { name: 'Reservations' }).click();
    await page.getByLabel(`Host name, ${NAS}`).fill('typed-name');
    const count = requests.length;
    await until(() => requests.filter((r, i) => i >= count && r.path.endsWith('/list')).length >= 2);
    await page.getByRole('button', { name: 'Refresh now' }).click();
    await page.getByRole('status').filter({ hasText: 'Refreshed.' }).waitFor();
    assert.equal(await page.getByLabel(`Host name, ${NAS}`).inputValue(), 'typed-name');
    await page.getByRole('tab', { name: 'Settings' }).click();
    assert.equal(await v4.getByLabel('Lease time', { exact: true }).inputValue(), '7');
    await context.close();
  });
});
