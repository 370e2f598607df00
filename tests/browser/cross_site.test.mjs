// A page of another site cannot change settings: a page served from another port of the same
// machine posts WPAD "set" to serve, once with fetch (text/plain, which needs no preflight) and
// once with a form, and the WPAD files stay as they were. The same request from the API's own
// origin goes through, so the refusal is the origin's, not the request's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { STEP_MS, launchBrowser, skipReason, startServer, until } from './harness.mjs';

const skip = await skipReason();

const WPAD = 'VARO.Core.Network.DHCPServer.WPAD';
const EVIL = { ifname: 'eth0', enable: true, url: 'http://proxy.attacker.test/wpad.dat' };

function attackerPage(target) {
  const body = JSON.stringify(EVIL).replace(/</g, '\\u003c');
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<form id="f" method="POST" enctype="text/plain" action="${target}">
  <input type="hidden" name='${body.slice(0, -1)}, "pad": "' value='"}'>
</form>
<script>
  window.fetchDone = fetch(${JSON.stringify(target)}, {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(body)},
  }).then(() => 'sent', (e) => 'failed: ' + e);
</script>`;
}

describe('cross-site requests', { skip: skip ?? false }, () => {
  let server;
  let browser;
  let attacker;
  let attackerBase;
  const hits = [];
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    const target = `${server.base}/webapi/${WPAD}/1/set`;
    attacker = http.createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(attackerPage(target));
    });
    await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
    attackerBase = `http://127.0.0.1:${attacker.address().port}`;
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  });

  const settingsFile = () => path.join(server.root, 'etc/dhcpd/wpad-eth0.info');
  const fragmentFile = () => path.join(server.root, 'etc/dhcpd/wpad-eth0.conf');
  const state = () => [settingsFile(), fragmentFile()].map((f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : null));

  test('a page on another port of 127.0.0.1 changes nothing, by fetch or by form', async () => {
    const before = state();
    const context = await browser.newContext();
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const answers = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/webapi/')) answers.push(r.status());
    });
    await page.goto(`${attackerBase}/`);
    assert.equal(await page.evaluate(() => window.fetchDone), 'sent');
    await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('f').submit())]);
    await until(() => answers.length >= 2);
    assert.deepEqual(state(), before);
    // The form's navigation shows serve's refusal, the documented JSON answer.
    assert.match(await page.textContent('body'), /"success":false/);
    assert.ok(answers.every((s) => s === 403), `answers: ${answers}`);
    await context.close();
  });

  test('the same request from the API origin is carried out', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    const answer = await page.evaluate(async ([url, body]) => {
      const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
      return res.json();
    }, [`/webapi/${WPAD}/1/set`, JSON.stringify(EVIL)]);
    assert.deepEqual(answer, { success: true, data: null });
    assert.match(fs.readFileSync(settingsFile(), 'utf8'), /proxy\.attacker\.test/);
    await context.close();
  });
});
