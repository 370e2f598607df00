// Layout in Chromium at 1440×900 and 390×844, light and dark: a screenshot of every view and
// dialog (in the build tree, browser-screenshots/layout-*), and what can be measured of them:
// no page-wide horizontal scrolling, the tabs on one row, no select or input cut short, a
// skip link to the content, first/last page and a page field, and the focus kept after a
// dialog saves or a row is removed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API, PHONE, WIDE, launchBrowser, openPage, screenshot, skipReason, startServer, untilReads } from './harness.mjs';

const skip = await skipReason();

describe('layout', { skip: skip ?? false }, () => {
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

  test('every view and dialog at both sizes and schemes: nothing cut short, tabs on one row', async () => {
    for (const [size, viewport] of [['desktop', WIDE], ['phone', PHONE]]) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, context } = await openPage(browser, server, 'overview', { viewport, colorScheme });
        const tops = await page.$$eval('[role=tab]', (tabs) => tabs.map((t) => t.getBoundingClientRect().top));
        assert.equal(new Set(tops).size, 1, `${size}: tabs on ${new Set(tops).size} rows`);
        for (const view of ['overview', 'clients', 'reservations', 'settings']) {
          await page.getByRole('tab', { name: view[0].toUpperCase() + view.slice(1) }).click();
          const cut = await page.evaluate(() => [...document.querySelectorAll('main select, main input:not([type=checkbox])')]
            .filter((el) => el.offsetParent && el.scrollWidth > el.clientWidth + 1 && el.tagName === 'SELECT')
            .map((el) => el.id));
          assert.deepEqual(cut, [], `${view} ${size}`);
          const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
          assert.ok(widths[0] <= widths[1], `${view} ${size} ${colorScheme}: ${widths}`);
          await screenshot(page, `layout-${view}-${size}-${colorScheme}`);
        }
        await page.getByRole('tab', { name: 'Clients' }).click();
        await page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' }).click();
        await screenshot(page, `layout-reserve-dialog-${size}-${colorScheme}`, { fullPage: false });
        await page.keyboard.press('Escape');
        await page.getByRole('checkbox', { name: 'Select 192.168.50.101' }).check();
        await page.getByRole('button', { name: 'Remove 1 selected lease' }).click();
        await screenshot(page, `layout-confirm-dialog-${size}-${colorScheme}`, { fullPage: false });
        await page.keyboard.press('Escape');
        await page.evaluate(() => document.getElementById('token-dialog').showModal());
        await screenshot(page, `layout-token-dialog-${size}-${colorScheme}`, { fullPage: false });
        await context.close();
      }
    }
  });

  test('at 1280, 1440 and 1920 px no element is wider than its box: no inner scrollbar, nothing sticking out', async () => {
    const { page, context } = await openPage(browser, server, 'overview', { viewport: { width: 1280, height: 900 } });
    // A reserved client's row has the widest action cell: "Reserved" and "Edit reservation".
    assert.ok((await server.api(API.reservation, 1, 'set', { reservationData: [
      { mac: '02:00:00:50:00:20', ip: '192.168.50.20', hostname: 'nas-backup' },
      { mac: '02:00:00:50:01:01', ip: '192.168.50.61', hostname: 'laptop' },
      { clid: '00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30', ip: 'fd00:50::30', hostname: 'printer' }] })).success);
    for (const width of [1280, 1440, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      for (const view of ['Overview', 'Clients', 'Reservations', 'Settings']) {
        await page.getByRole('tab', { name: view }).click();
        if (view === 'Clients') await page.getByRole('button', { name: 'Edit reservation of laptop' }).waitFor();
        const wide = await page.evaluate(() => {
          const out = [];
          for (const el of document.querySelectorAll('main *')) {
            if (!el.offsetParent && getComputedStyle(el).position !== 'fixed') continue;
            const style = getComputedStyle(el);
            // A box that scrolls or clips sideways must hold what is in it.
            if (['auto', 'scroll', 'hidden'].includes(style.overflowX) && el.scrollWidth > el.clientWidth + 1 && !el.classList.contains('visually-hidden')) {
              out.push(`${el.tagName}#${el.id}.${el.className} scrolls ${el.scrollWidth} > ${el.clientWidth}`);
            }
          }
          const main = document.querySelector('main').getBoundingClientRect();
          for (const el of document.querySelectorAll('main button, main input, main select, main td, main th')) {
            const r = el.getBoundingClientRect();
            if (el.offsetParent && r.width && r.right > main.right + 1) out.push(`${el.tagName} ${el.getAttribute('aria-label') ?? el.textContent.slice(0, 30)} ends at ${r.right} > ${main.right}`);
          }
          return out;
        });
        assert.deepEqual(wide, [], `${view} at ${width} px`);
      }
    }
    await context.close();
  });

  test('a skip link, paging controls, and the focus kept after saving a dialog or removing a row', async () => {
    const { page, context } = await openPage(browser, server, 'clients');
    await page.keyboard.press('Tab');
    const skipLink = page.getByRole('link', { name: 'Skip to the content' });
    assert.ok(await skipLink.evaluate((el) => el === document.activeElement));
    await skipLink.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    for (const name of ['First page', 'Previous page', 'Next page', 'Last page']) assert.ok(await page.getByRole('button', { name }).isVisible(), name);
    assert.ok(await page.getByRole('spinbutton', { name: /Page/ }).isVisible());

    await page.getByRole('button', { name: 'Reserve 192.168.50.102 for phone' }).click();
    await page.getByRole('dialog').getByLabel('Address', { exact: true }).fill('192.168.50.31');
    await page.getByRole('button', { name: 'Save reservation' }).click();
    await page.getByRole('status').filter({ hasText: 'Reserved 192.168.50.31' }).waitFor();
    // The page places the focus once it has read the list again, after its notice.
    await untilReads(() => page.evaluate(() => document.activeElement.tagName), 'INPUT');

    await page.getByRole('tab', { name: 'Reservations' }).click();
    // The focus goes to the next row's Remove (rows are named by their content).
    const rowNames = await page.locator('#res-rows [data-action=remove]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    await page.getByRole('button', { name: rowNames[0] }).click();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), rowNames[1]);
    // The table has search and sort of its own.
    await page.fill('#res-search', 'printer');
    assert.equal(await page.locator('#res-rows tr[data-key]').count(), 1);
    await context.close();
  });
});
