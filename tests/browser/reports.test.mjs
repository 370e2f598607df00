// What the page must never misreport: a failed refresh stays visible until it works again, a
// declined token prompt says "not signed in", every action runs once however often it is
// clicked, a removal acts on the shown selection and names the devices, a refusal reads as the
// device's reason, and a lease in its last minute is not called expired.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { API, gate, launchBrowser, openPage, screenshot, skipReason, startServer, troubleWith, until, untilReads } from './harness.mjs';

const skip = await skipReason();

describe('never misreport', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let tokenDir = null;
  const start = async (options) => {
    server = await startServer(options);
    browser = await launchBrowser();
  };
  afterEach(async () => {
    await browser?.close();
    await server?.stop();
    if (tokenDir) fs.rmSync(tokenDir, { recursive: true, force: true });
    tokenDir = null;
  });

  describe('on the demo', () => {
    beforeEach(() => start({
      // A lease with 48 seconds left: the list says 0 minutes.
      prepare(root) {
        const end = Math.floor(Date.now() / 1000) + 48;
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd.conf.leases'), `${end} 02:00:00:50:01:48 192.168.50.148 short *\n`);
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd-leases.log'), `${end} 02:00:00:50:01:48 192.168.50.148 short eth0\n`);
        // A client of other hardware (type 6), which the list names by type and address.
        const later = end + 3600;
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd.conf.leases'), `${later} 06-02:11:22:33:55:04 192.168.50.149 tokenring *\n`);
        fs.appendFileSync(path.join(root, 'etc/dhcpd/dhcpd-leases.log'), `${later} 06-02:11:22:33:55:04 192.168.50.149 tokenring eth0\n`);
      },
    }));

    test('a failed refresh is reported until a refresh works again, never as "Refreshed."', async () => {
      const { page, context } = await openPage(browser, server, 'clients');
      await troubleWith(page, API.clients, 'list', { status: 500 });
      await page.getByRole('button', { name: 'Refresh now' }).click();
      const problems = page.locator('#problems');
      await problems.getByText('Could not read the client list: the device answered HTTP 500').waitFor();
      assert.equal(await page.locator('#notice:not([hidden])').count(), 0);
      assert.match(await page.textContent('#refresh-state'), /^Shown as of/);
      // The rows read before stay, and the problem stays through other actions.
      assert.ok(await page.locator('#client-rows tr', { hasText: 'laptop' }).isVisible());
      await page.getByRole('tab', { name: 'Overview' }).click();
      assert.ok(await problems.isVisible());
      await screenshot(page, 'refresh-failed');
      await context.unrouteAll();
      await problems.getByRole('button', { name: 'Try again' }).click();
      await problems.waitFor({ state: 'hidden' });
      assert.match(await page.textContent('#refresh-state'), /^Updated/);
      await context.close();
    });

    test('Save and Remove run once however often they are clicked, and show that they run', async () => {
      const { page, context, requests } = await openPage(browser, server, 'settings');
      // The device answers each action only once the clicks and the button's state are seen.
      const saving = gate();
      await troubleWith(page, API.server, 'set', { held: saving.held });
      const form = page.getByRole('form', { name: 'IPv4 server of eth0' });
      const save = form.getByRole('button', { name: 'Save IPv4' });
      await form.getByLabel('Domain').fill('demo2.lan');
      await save.click();
      for (let i = 0; i < 2; i++) await form.locator('[data-role=save]').click({ force: true });
      assert.equal(await form.locator('[data-role=save]').textContent(), 'Saving…');
      assert.equal(await form.locator('[data-role=save]').getAttribute('aria-busy'), 'true');
      saving.release();
      await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved.' }).waitFor();
      assert.equal(requests.filter((r) => r.path === `/webapi/${API.server}/1/set`).length, 1);

      const removing = gate();
      await troubleWith(page, API.clients, 'delete_devices', { held: removing.held });
      await page.getByRole('tab', { name: 'Clients' }).click();
      await page.getByRole('checkbox', { name: 'Select 192.168.50.101' }).check();
      await page.getByRole('button', { name: 'Remove 1 selected lease' }).click();
      const confirm = page.getByRole('dialog', { name: 'Remove 1 lease?' });
      // Nothing is under way while the person is asked.
      await confirm.waitFor();
      assert.equal(await page.locator('#client-remove').textContent(), 'Remove 1 selected lease');
      await confirm.getByRole('button', { name: 'Remove 1 lease' }).click();
      await page.locator('#client-remove').click({ force: true });
      await page.locator('#client-remove').click({ force: true });
      assert.equal(await page.locator('#client-remove').textContent(), 'Removing…');
      removing.release();
      await page.getByRole('status').filter({ hasText: 'Removed the lease of laptop (192.168.50.101).' }).waitFor();
      assert.equal(requests.filter((r) => r.path.endsWith('/delete_devices')).length, 1);
      await context.close();
    });

    test('"select all" then a search removes only the shown clients, and the confirmation names them', async () => {
      const { page, context, requests } = await openPage(browser, server, 'clients');
      await page.getByRole('checkbox', { name: 'Select all shown clients' }).check();
      await page.fill('#client-search', 'lab-');
      assert.equal(await page.textContent('#client-remove'), 'Remove 9 selected leases');
      await page.getByRole('button', { name: 'Remove 9 selected leases' }).click();
      const confirm = page.getByRole('dialog', { name: 'Remove 9 leases?' });
      await confirm.waitFor();
      const named = await confirm.locator('li').allTextContents();
      assert.deepEqual(named, [...Array(9).keys()].map((i) => `lab-${i} (10.0.1.1${i})`));
      await screenshot(page, 'confirm-remove');
      await confirm.getByRole('button', { name: 'Remove 9 leases' }).click();
      await page.getByRole('status').filter({ hasText: 'Removed the leases of 9 clients.' }).waitFor();
      const sent = JSON.parse(requests.find((r) => r.path.endsWith('/delete_devices')).body);
      assert.deepEqual(sent, { ipv4: [...Array(9).keys()].map((i) => `02:00:00:01:00:1${i}`) });
      const left = (await server.api(API.clients, 2, 'list', { ifname: 'all' })).data.clientList.ipv4.map((c) => c.hostname);
      assert.ok(left.includes('laptop') && left.includes('phone'));
      await context.close();
    });

    test('a client of other hardware is removed by the identifier the list shows', async () => {
      const { page, context, requests } = await openPage(browser, server, 'clients');
      await page.fill('#client-search', 'tokenring');
      await page.getByRole('checkbox', { name: 'Select all shown clients' }).check();
      await page.getByRole('button', { name: 'Remove 1 selected lease' }).click();
      await page.getByRole('dialog', { name: 'Remove 1 lease?' }).getByRole('button', { name: 'Remove 1 lease' }).click();
      await page.getByRole('status').filter({ hasText: 'Removed the lease of tokenring (192.168.50.149).' }).waitFor();
      const sent = JSON.parse(requests.find((r) => r.path.endsWith('/delete_devices')).body);
      assert.deepEqual(sent, { ipv4: ['06-02:11:22:33:55:04'] });
      const left = (await server.api(API.clients, 2, 'list', { ifname: 'all' })).data.clientList.ipv4.map((c) => c.hostname);
      assert.ok(!left.includes('tokenring') && left.includes('laptop'));
      await context.close();
    });

    test("a refusal shows the device's reason at the form, not a code", async () => {
      const { page, context } = await openPage(browser, server, 'settings');
      const form = page.getByRole('form', { name: 'IPv4 server of eth0' });
      await form.getByLabel('Domain').fill('bad_domain');
      await form.getByRole('button', { name: 'Save IPv4' }).click();
      const alert = form.getByRole('alert');
      await alert.waitFor();
      // Plain words first; the log line and the code only behind "Details".
      await untilReads(async () => (await alert.innerText()).split('\n')[0], 'Not saved. Domain "bad_domain" is not a valid domain name.');
      assert.doesNotMatch(await alert.evaluate((el) => [...el.childNodes].filter((n) => n.nodeName !== 'DETAILS').map((n) => n.textContent).join('')), /code \d+|Failed to/);
      await context.close();
    });

    test('a lease with 48 seconds left shows what the list knows, not "expired"', async () => {
      const { page, context } = await openPage(browser, server, 'clients');
      const cell = page.locator('#client-rows tr', { hasText: 'short' }).locator('td[data-label="Time left"]');
      assert.equal(await cell.textContent(), 'under 1 min');
      await context.close();
    });
  });

  test('a declined token prompt says "not signed in", and signing in later shows the data', async () => {
    tokenDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varo-token-'));
    const tokenFile = path.join(tokenDir, 'token');
    await start({ serveArgs: ['--token-file', tokenFile] });
    const token = fs.readFileSync(tokenFile, 'utf8').trim();
    // The client list, asked for with the rest of the first load, meets its 401 only after
    // the person declined (as its worker's request may on a slow machine): it must not ask a
    // second time. Nor may the timed refreshes (one a second here) that come after.
    const late = gate();
    const { page, context, requests } = await openPage(browser, server, 'overview', {
      ready: false, query: '?refresh=1', routes: (p) => troubleWith(p, API.clients, 'list', { held: late.held }),
    });
    const dialog = page.getByRole('dialog', { name: 'Access token' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    late.release();
    await page.waitForSelector('body[data-ready=true]');
    // Two timed refreshes go out and come back refused without a prompt (one that asked
    // would wait for the person, and no further refresh would be sent).
    const lists = () => requests.filter((r) => r.path.endsWith(`${API.clients}/2/list`)).length;
    const before = lists();
    await until(() => lists() >= before + 2);
    assert.equal(await page.locator('dialog[open]').count(), 0);
    assert.match(await page.textContent('#overview-cards'), /^Not signed in: the device asks for its access token/);
    assert.doesNotMatch(await page.textContent('body'), /No interface has a DHCP server configuration/);
    assert.match(await page.textContent('#problems'), /Not signed in/);
    await screenshot(page, 'not-signed-in');
    await page.locator('#problems').getByRole('button', { name: 'Sign in' }).click();
    await dialog.getByLabel('Token', { exact: true }).fill(token);
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('meter', { name: 'IPv4 pool of eth0' }).waitFor();
    assert.equal(await page.locator('#problems:not([hidden])').count(), 0, await page.textContent('#problems'));
    await context.close();
  });
});
