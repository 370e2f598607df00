// Another site cannot frame the page (clickjacking): a page served from another port of the
// same machine shows the administration page in an iframe and clicks all over it. The frame
// must stay empty (the browser refuses it by the page's frame-ancestors policy), the page's
// script must not run in it (it would call the API at once), and no click may reach the API:
// every file under the root and the server's stored settings are as they were. The page
// opened on its own still works under the same policy, with nothing refused in its console.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API, STEP_MS, launchBrowser, openPage, skipReason, startServer } from './harness.mjs';

const skip = await skipReason();

function framingPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>win a prize</title>
<p>Click the buttons to win.</p>
<iframe id="victim" src="${target}" width="1200" height="800"></iframe>`;
}

/**
 * Every file under `dir`, by its path relative to it, with its content; the host's own device
 * history, which it keeps whatever the page does, left out.
 */
function snapshot(dir) {
  const files = {};
  for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    if (path.relative(dir, full).startsWith('var/lib/varo-webapi/')) continue;
    files[path.relative(dir, full)] = fs.readFileSync(full, 'utf8');
  }
  return files;
}

describe('framing by another site', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let attacker;
  let attackerBase;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    attacker = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(framingPage(`${server.base}/#settings`));
    });
    await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
    attackerBase = `http://127.0.0.1:${attacker.address().port}`;
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  });

  test('the framed page does not render and no click reaches the API', async () => {
    const files = snapshot(server.root);
    const stored = await server.api(API.server, 1, 'get');
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const apiRequests = [];
    const refusals = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/webapi/')) apiRequests.push(`${r.method()} ${r.url()}`);
    });
    page.on('console', (m) => {
      if (/frame-ancestors|X-Frame-Options/.test(m.text())) refusals.push(m.text());
    });
    const pageLoaded = page.waitForResponse((r) => r.url().startsWith(`${server.base}/`));
    await page.goto(`${attackerBase}/`);
    const answer = await pageLoaded;
    assert.match(answer.headers()['content-security-policy'] ?? '', /frame-ancestors 'none'/);
    assert.equal(answer.headers()['x-frame-options'], 'DENY');

    const box = await page.locator('#victim').boundingBox();
    for (let y = 20; y < box.height; y += 60) {
      for (let x = 20; x < box.width; x += 80) await page.mouse.click(box.x + x, box.y + y);
    }
    await page.waitForTimeout(500);

    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the iframe is there');
    assert.ok(!frame.url().startsWith(server.base), `the frame shows ${frame.url()}`);
    assert.ok(refusals.length > 0, 'the browser says why it refused the frame');
    assert.deepEqual(apiRequests, [], 'the framed page made no API request');
    assert.deepEqual(snapshot(server.root), files);
    assert.deepEqual(await server.api(API.server, 1, 'get'), stored);
    await context.close();
  });

  test('the page on its own renders under the same policy', async () => {
    const { page, context, errors } = await openPage(browser, server, 'settings');
    assert.equal(await page.locator('body[data-ready=true]').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
