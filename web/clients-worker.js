// Fetches the client list off the page's main thread: the answer of 50,000 clients is several
// megabytes of JSON, and parsing it, working out each row's keys and sorting them would hold
// the page for a good part of a second. The rows go back sorted as the page shows them, in
// chunks, so that taking each chunk in is a short task of its own.
import { COMPARE, clientRow, sortRows } from './clientrows.js';

// Small chunks: each is taken in by the page as a task of its own, a few milliseconds long.
const CHUNK = 500;

async function list({ id, url, token, sort }) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(url, { method: 'POST', headers, body: JSON.stringify({ ifname: 'all' }), cache: 'no-store' });
  } catch (e) {
    postMessage({ id, failure: { message: `the device did not answer (${e.message})` } });
    return;
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status !== 200 || !body || typeof body.success !== 'boolean') {
    postMessage({ id, failure: { status: response.status, reason: body?.error?.reason ?? '' } });
    return;
  }
  if (!body.success) {
    const data = body.error?.data ?? null;
    postMessage({ id, failure: { code: body.error?.code, reason: body.error?.reason ?? '', desc: typeof data?.desc === 'string' ? data.desc : '' } });
    return;
  }
  const now = Date.now();
  const found = body.data?.clientList ?? {};
  const rows = [];
  for (const e of found.ipv4 ?? []) rows.push(clientRow(e, 4, now));
  for (const e of found.ipv6 ?? []) rows.push(clientRow(e, 6, now));
  sortRows(rows, sort.col, sort.dir);
  rows.forEach((r, i) => {
    r.i = i;
  });
  // The rows go without the keys the sort worked out here: the ranks below stand for them.
  const slim = ({ hostKey, idNorm, ...rest }) => rest; // eslint-disable-line no-unused-vars
  for (let i = 0; i < rows.length; i += CHUNK) postMessage({ id, total: rows.length, rows: rows.slice(i, i + CHUNK).map(slim) });
  postMessage({ id, done: true, fetchedAt: now, total: rows.length, sort });
  // Then each row's place in every column's order, so that a sort on the page only places
  // the rows (n steps) instead of comparing them (n log n comparisons of strings).
  const ranks = {};
  const order = rows.map((_, i) => i);
  for (const col of Object.keys(COMPARE)) {
    const cmp = COMPARE[col];
    order.sort((a, b) => cmp(rows[a], rows[b]) || (rows[a].ipKey < rows[b].ipKey ? -1 : rows[a].ipKey > rows[b].ipKey ? 1 : 0));
    const rank = new Int32Array(rows.length);
    order.forEach((row, place) => {
      rank[row] = place;
    });
    ranks[col] = rank;
  }
  postMessage({ id, ranks }, Object.values(ranks).map((r) => r.buffer));
}

addEventListener('message', (event) => {
  list(event.data);
});
