// The service's state and blocked devices on the demo root (check mode, no dnsmasq started):
// the state above every view, a restart and the log as such a root has them, and a block made
// from a reservation that the service script assembles into the configuration it checks, listed
// and undone from the Clients view. Screenshots of each view with these parts, desktop and
// phone, light and dark.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PHONE, WIDE, launchBrowser, openPage, screenshot, skipReason, startServer } from './harness.mjs';

const skip = await skipReason();
const MAC = '02:00:00:50:00:20';
const BLOCK_LINE = `dhcp-host=${MAC},ignore`;

describe('service state and blocked devices on the demo root', { skip: skip ?? false }, () => {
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

  // The configuration in force: dnsmasq's file, and the dhcp-host lines of the hosts file it re-reads.
  const state = (name) => fs.readFileSync(path.join(server.root, 'var/lib/varo-dhcp', name), 'utf8');
  const assembled = () => state('dnsmasq.conf') +
    state('dnsmasq.hosts').split('\n').filter(Boolean).map((line) => `dhcp-host=${line}\n`).join('');

  test('every view says the root only checks; a restart and the log say what such a root has', async () => {
    const { page, errors } = await openPage(browser, server, 'overview');
    const bar = page.getByRole('region', { name: 'DHCP service' });
    for (const tab of ['Overview', 'Clients', 'Reservations', 'Settings']) {
      await page.getByRole('tab', { name: tab }).click();
      assert.ok(await bar.getByText(/^Check mode: configurations are checked with dnsmasq/).isVisible(), tab);
    }
    // A switched-on server of a root that only checks is "On", not "Not running".
    await page.getByRole('tab', { name: 'Overview' }).click();
    assert.equal(await page.locator('.badge', { hasText: 'Not running' }).count(), 0);
    await bar.getByRole('button', { name: 'Restart DHCP' }).click();
    await page.getByRole('status').filter({ hasText: 'The configuration was applied; dnsmasq does not run' }).waitFor();
    await bar.getByText(/Last change \(restart\) at .*: applied\./).waitFor();
    await bar.getByRole('button', { name: 'Show the log' }).click();
    await bar.getByText('No log to show: dnsmasq logs to the system log of this root.').waitFor();
    await screenshot(page, 'device-check-mode-log', { fullPage: false });
    assert.equal(await bar.getByRole('button', { name: 'Hide the log' }).getAttribute('aria-expanded'), 'true');
    // Where the root does not serve here, the machine's interfaces are not offered as its own.
    assert.equal(await page.locator('#if-names option').count(), 0);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('a reservation blocked is in the checked configuration, listed, and undone; "Remove" says the device comes back', async () => {
    const { page, errors } = await openPage(browser, server, 'clients');
    // Block beside Reserve or Edit reservation keeps the list inside its box at desktop widths.
    for (const width of [1280, 1440, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      const [scroll, box] = await page.locator('#view-clients .table-wrap').first().evaluate((el) => [el.scrollWidth, el.clientWidth]);
      assert.ok(scroll <= box, `the client list is ${scroll - box} px wider than its box at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.locator('#client-rows tr', { hasText: 'nas-backup' }).scrollIntoViewIfNeeded();
    await screenshot(page, 'device-client-reserved-row-1280', { fullPage: false });
    await page.getByRole('tab', { name: 'Reservations' }).click();
    await page.getByRole('button', { name: 'Block nas-backup' }).click();
    const dialog = page.getByRole('dialog', { name: `Block nas-backup (${MAC})?` });
    await dialog.getByText('reserved or not, until you unblock it').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(!assembled().includes(BLOCK_LINE));
    await page.getByRole('button', { name: 'Block nas-backup' }).click();
    await dialog.getByRole('button', { name: 'Block the device' }).click();
    await page.getByRole('status').filter({ hasText: `Blocked nas-backup (${MAC}): it gets no lease.` }).waitFor();
    await page.getByRole('button', { name: 'Unblock nas-backup' }).waitFor();
    assert.ok(assembled().includes(BLOCK_LINE), assembled());
    assert.match(server.file('etc/dhcpd/blocked-hosts.conf'), /^# blocked \d+ nas-backup$/m);

    await page.getByRole('tab', { name: 'Clients' }).click();
    const blockedList = page.getByRole('table', { name: 'Blocked devices' });
    await blockedList.locator('tr', { hasText: MAC }).getByText('nas-backup').waitFor();
    for (const [size, viewport] of [['desktop', WIDE], ['phone', PHONE]]) {
      for (const colorScheme of ['light', 'dark']) {
        await page.setViewportSize(viewport);
        await page.emulateMedia({ colorScheme });
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(widths[0] <= widths[1], `${size} ${colorScheme}: ${widths}`);
        await screenshot(page, `device-blocked-${size}-${colorScheme}`);
        await page.locator('#blocked-panel').scrollIntoViewIfNeeded();
        await screenshot(page, `device-blocked-panel-${size}-${colorScheme}`, { fullPage: false });
      }
    }
    await page.setViewportSize(WIDE);
    await page.emulateMedia({ colorScheme: 'light' });

    // Removing a lease is not blocking: the confirmation says so.
    await page.getByRole('checkbox', { name: 'Select 192.168.50.101' }).check();
    await page.getByRole('button', { name: 'Remove 1 selected lease' }).click();
    await page.getByRole('dialog').getByText('A device that asks again gets a new lease and comes back: to keep it off, block it instead.').waitFor();
    await page.keyboard.press('Escape');

    await blockedList.getByRole('button', { name: 'Unblock nas-backup' }).click();
    await page.getByRole('status').filter({ hasText: `${MAC} is no longer blocked` }).waitFor();
    await page.locator('#blocked-panel').waitFor({ state: 'hidden' });
    assert.ok(!assembled().includes(BLOCK_LINE));
    await page.getByRole('tab', { name: 'Reservations' }).click();
    await page.getByRole('button', { name: 'Block nas-backup' }).waitFor();
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
