// Server settings in the browser: an IPv4 range change reaches the stored configuration and
// dnsmasq's fragment, the checks before sending keep bad ranges from leaving the page, and
// switching a family off is a "set" with the server off.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { API, launchBrowser, openPage, screenshot, skipReason, startServer, untilReads } from './harness.mjs';

const skip = await skipReason();
const SET_PATH = `/webapi/${API.server}/1/set`;

describe('server settings', { skip: skip ?? false }, () => {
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

  const ipv4Of = async (ifname) => (await server.api(API.server, 1, 'get')).data.data.find((e) => e.ifname === ifname).ipv4;
  const v4Form = (page, ifname) => page.getByRole('form', { name: `IPv4 server of ${ifname}` });

  test('an IPv4 range change is applied', async () => {
    const { page, context, errors } = await openPage(browser, server, 'settings');
    const form = v4Form(page, 'eth0');
    await form.getByLabel('First address').fill('192.168.50.101');
    await form.getByLabel('Last address').fill('192.168.50.150');
    await form.getByLabel('Lease time', { exact: true }).fill('12');
    await form.getByLabel('Lease time: unit').selectOption('hours');
    await form.getByRole('button', { name: 'Save IPv4' }).click();
    await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth0 saved.' }).waitFor();

    const stored = await ipv4Of('eth0');
    assert.equal(stored.begin, '192.168.50.101');
    assert.equal(stored.end, '192.168.50.150');
    assert.equal(stored.lease, 43200);
    assert.equal(stored.enable, true);
    assert.match(server.file('etc/varonet/dhcpserver/eth0.ipv4'), /^begin="192\.168\.50\.101"$/m);
    assert.match(server.file('etc/dhcpd/dhcpd-eth0-eth00.conf'),
      /^dhcp-range=set:eth00,192\.168\.50\.101,192\.168\.50\.150,255\.255\.255\.0,43200$/m);
    await screenshot(page, 'settings-desktop-light');
    // The overview counts the pool against the new range: .101 and .102 are inside, the expired .150 is not counted.
    // (The page reads the settings again after its notice.)
    await page.getByRole('tab', { name: 'Overview' }).click();
    const meter = page.getByRole('meter', { name: 'IPv4 pool of eth0' });
    await untilReads(() => meter.getAttribute('aria-valuetext'), '2 of 50 addresses in use (4 %)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a bad range is refused at its field before anything is sent', async () => {
    const before = server.file('etc/varonet/dhcpserver/eth0.ipv4');
    const { page, context, requests } = await openPage(browser, server, 'settings');
    const form = v4Form(page, 'eth0');
    const cases = [
      [{ 'First address': '192.168.50.200' }, 'Last address', /comes before the first/],
      [{ 'Last address': '192.168.51.10' }, 'Last address', /leaves the \/24 network/],
      [{ 'First address': '192.168.50' }, 'First address', /not an IPv4 address/],
      [{ 'Prefix length': '33' }, 'Prefix length', /from 1 to 31/],
      [{ Router: '10.0.0.1' }, 'Router', /outside the \/24 network/],
    ];
    for (const [changes, field, message] of cases) {
      await page.reload();
      await page.waitForSelector('body[data-ready=true]');
      for (const [label, value] of Object.entries(changes)) await form.getByLabel(label, { exact: true }).fill(value);
      await form.getByRole('button', { name: 'Save IPv4' }).click();
      const input = form.getByLabel(field, { exact: true });
      assert.equal(await input.getAttribute('aria-invalid'), 'true', field);
      assert.match(await page.textContent(`#${(await input.getAttribute('aria-describedby')).split(' ')[0]}`), message);
      assert.match(await form.getByRole('alert').textContent(), /Nothing was sent/);
      if (field === 'Last address' && /before/.test(message.source)) await screenshot(page, 'settings-bad-range');
    }
    assert.ok(!requests.some((r) => r.path === SET_PATH), JSON.stringify(requests));
    assert.equal(server.file('etc/varonet/dhcpserver/eth0.ipv4'), before);
    await context.close();
  });

  test("the module's refusal shows at the form and the form keeps what was typed", async () => {
    const { page, context } = await openPage(browser, server, 'settings');
    const form = v4Form(page, 'eth0');
    // A domain the page lets through and the device's library refuses.
    await form.getByLabel('Domain').fill('bad_domain');
    await form.getByRole('button', { name: 'Save IPv4' }).click();
    const alert = form.getByRole('alert');
    await alert.waitFor();
    // The refusal in plain words at the form and at the field it names; the device's own
    // (log) words only behind "Details".
    await untilReads(async () => (await alert.innerText()).split('\n')[0], 'Not saved. Domain "bad_domain" is not a valid domain name.');
    assert.equal(await alert.locator('details').getAttribute('open'), null);
    assert.match(await alert.locator('details').textContent(), /Failed to set dhcpserver v4: domain "bad_domain" is not a valid domain name/);
    const domain = form.getByLabel('Domain');
    assert.equal(await domain.getAttribute('aria-invalid'), 'true');
    assert.match(await page.textContent(`#${(await domain.getAttribute('aria-describedby')).split(' ')[0]}`), /^Domain "bad_domain" is not a valid domain name\.$/);
    assert.equal(await domain.inputValue(), 'bad_domain');
    assert.equal(await page.locator('.notice.ok:not([hidden])').count(), 0);
    assert.equal((await ipv4Of('eth0')).domain, 'demo.lan');
    await context.close();
  });

  test('switching IPv4 off asks first, then stores the server off and keeps its range', async () => {
    const { page, context, requests } = await openPage(browser, server, 'settings', { colorScheme: 'dark' });
    const form = v4Form(page, 'eth1');
    const off = form.getByRole('button', { name: 'Switch IPv4 off' });
    const dialog = page.getByRole('dialog');
    // Cancelled, nothing is sent; confirmed, the set goes out.
    await off.click();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(!requests.some((r) => r.path === SET_PATH), JSON.stringify(requests));
    assert.equal((await ipv4Of('eth1')).enable, true);
    await off.click();
    await dialog.getByRole('button', { name: 'Switch IPv4 off' }).click();
    await page.getByRole('status').filter({ hasText: 'IPv4 settings of eth1 saved; the server is off.' }).waitFor();
    const stored = await ipv4Of('eth1');
    assert.equal(stored.enable, false);
    assert.equal(stored.begin, '10.0.1.10');
    await untilReads(() => form.getByLabel('Server on').isChecked(), false);
    assert.match(server.file('etc/varonet/dhcpserver/eth1.ipv4'), /^enable="no"$/m);
    await screenshot(page, 'settings-desktop-dark');
    await context.close();
  });
});
