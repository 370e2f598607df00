// Accessibility pass in Chromium: in every view, with the dialogs open, on a desktop and a
// phone screen, every control has an accessible name (from Chromium's own accessibility
// tree), no id is used twice and every id reference points at an element; the views and the
// dialog work from the keyboard.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { PHONE, launchBrowser, openPage, screenshot, skipReason, startServer } from './harness.mjs';

const skip = await skipReason();

// Roles a person operates or reads a value from: each needs a name.
const NAMED_ROLES = new Set([
  'button', 'checkbox', 'combobox', 'listbox', 'textbox', 'searchbox', 'switch', 'tab', 'tabpanel',
  'link', 'spinbutton', 'slider', 'radio', 'menuitem', 'meter', 'progressbar', 'dialog', 'form', 'table',
]);

async function unnamedControls(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const seen = nodes.filter((n) => !n.ignored && NAMED_ROLES.has(n.role?.value));
  const unnamed = seen.filter((n) => !(n.name?.value ?? '').trim()).map((n) => `${n.role.value} (node ${n.backendDOMNodeId})`);
  return { count: seen.length, unnamed };
}

async function idProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const counts = new Map();
    for (const el of document.querySelectorAll('[id]')) counts.set(el.id, (counts.get(el.id) ?? 0) + 1);
    for (const [id, n] of counts) if (n > 1) problems.push(`id "${id}" used ${n} times`);
    for (const attr of ['aria-describedby', 'aria-labelledby', 'aria-controls', 'for']) {
      for (const el of document.querySelectorAll(`[${attr}]`)) {
        for (const ref of el.getAttribute(attr).split(/\s+/).filter(Boolean)) {
          if (!document.getElementById(ref)) problems.push(`${attr}="${ref}" points nowhere`);
        }
      }
    }
    return problems;
  });
}

describe('accessibility', { skip: skip ?? false }, () => {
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

  test('every control has a name and every id is unique, in each view and dialog, desktop and phone', async () => {
    for (const viewport of [undefined, PHONE]) {
      const { page, context } = await openPage(browser, server, 'overview', viewport ? { viewport } : {});
      const states = {
        overview: async () => {},
        clients: () => page.getByRole('tab', { name: 'Clients' }).click(),
        'reserve dialog': () => page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' }).click(),
        reservations: async () => {
          await page.keyboard.press('Escape');
          await page.getByRole('tab', { name: 'Reservations' }).click();
          await page.getByRole('button', { name: 'Add reservation' }).click();
        },
        settings: async () => {
          await page.getByRole('tab', { name: 'Settings' }).click();
          await page.getByLabel('Interface name').fill('eth9');
          await page.getByRole('button', { name: 'Add interface' }).click();
        },
        'token dialog': () => page.evaluate(() => document.getElementById('token-dialog').showModal()),
      };
      for (const [name, enter] of Object.entries(states)) {
        await enter();
        const { count, unnamed } = await unnamedControls(context, page);
        assert.ok(count > 3, `${name}: only ${count} controls seen`);
        assert.deepEqual(unnamed, [], `${name}${viewport ? ' (phone)' : ''}`);
        assert.deepEqual(await idProblems(page), [], name);
      }
      await context.close();
    }
  });

  test('tabs, sorting and the dialog work from the keyboard', async () => {
    const { page, context } = await openPage(browser, server, 'overview');
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#tab-clients', 'aria-selected'), 'true');
    assert.ok(await page.isVisible('#view-clients'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-clients');
    await page.keyboard.press('End');
    assert.equal(await page.getAttribute('#tab-settings', 'aria-selected'), 'true');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');

    await page.locator('#client-table th[data-sort=hostname] button').focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#client-table th[data-sort=hostname]', 'aria-sort'), 'ascending');
    // The drawn arrow is not part of the button's name: aria-sort tells the order.
    assert.equal(await page.getByRole('button', { name: 'Host name', exact: true }).count(), 1);

    const reserve = page.getByRole('button', { name: 'Reserve 192.168.50.101 for laptop' });
    await reserve.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Reserve an address' });
    assert.ok(await dialog.isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'reserve-ip');
    await screenshot(page, 'keyboard-dialog');
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), false);
    // Closing gives the focus back to the button that opened the dialog.
    assert.ok(await reserve.evaluate((el) => el === document.activeElement));
    await context.close();
  });
});
