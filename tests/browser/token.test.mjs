// The page against a server that wants its token: it asks once when the API answers 401 (one
// prompt for the requests that met it together), asks again after a wrong token, keeps the
// right one for the tab's session and sends it as "Authorization: Bearer".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API, STEP_MS, launchBrowser, screenshot, skipReason, startServer } from './harness.mjs';

const skip = await skipReason();

describe('access token', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let token;
  let tokenDir;
  before(async () => {
    // serve makes the token file, with a random token, when it does not exist yet.
    tokenDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varo-token-'));
    const tokenFile = path.join(tokenDir, 'token');
    server = await startServer({ serveArgs: ['--token-file', tokenFile] });
    token = fs.readFileSync(tokenFile, 'utf8').trim();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (tokenDir) fs.rmSync(tokenDir, { recursive: true, force: true });
  });

  test('asks for the token on 401, again after a wrong one, then keeps it for the session', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const sent = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/webapi/')) sent.push(r.headers().authorization ?? null);
    });
    await page.goto(`${server.base}/#clients`);
    const dialog = page.getByRole('dialog', { name: 'Access token' });
    await dialog.waitFor();
    assert.equal(await page.locator('dialog[open]').count(), 1);
    await screenshot(page, 'token-dialog');
    await dialog.getByLabel('Token', { exact: true }).fill('not-the-token');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await page.locator('#token-hint', { hasText: 'did not accept that token' }).waitFor();
    await dialog.getByLabel('Token', { exact: true }).fill(token);
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await page.waitForSelector('body[data-ready=true]');
    assert.ok(await page.locator('#client-rows tr', { hasText: 'laptop' }).isVisible());
    assert.ok(sent.includes(`Bearer ${token}`));
    assert.ok(sent.includes('Bearer not-the-token'));

    // A reload in the same tab asks nothing and sends the token with every call.
    sent.length = 0;
    await page.reload();
    await page.waitForSelector('body[data-ready=true]');
    assert.equal(await dialog.isVisible(), false);
    assert.ok(sent.length > 0 && sent.every((h) => h === `Bearer ${token}`), JSON.stringify(sent));
    // The server itself still refuses a call without the token.
    const res = await fetch(`${server.base}/webapi/${API.server}/1/get`, { method: 'POST', body: '{}' });
    assert.equal(res.status, 401);
    await context.close();
  });
});
