// What the page knows of the device, shared by the views: the server settings, the client list
// and the reservations, each with its load state, the tag of the stored state it was read at
// (for conditional writes), and keyed lookups built once per load. The loaders share one
// request when several views ask at once. Also this browser's record of when it last saw each
// reserved client, bounded to the reservations.
import { API, call, currentToken, describeError, reauthorize, NOT_SIGNED_IN } from './api.js';
import { addressSortKey, normalizeId } from './addr.js';
import { sortRows } from './clientrows.js';

// status: "idle" before the first load, "loading" until the first answer, "ready" once
// loaded, "error" when the first load failed. `error` is the latest failure's text even when
// older data is still shown.
const dataset = () => ({ status: 'idle', error: '', signedOut: false, version: 0 });

export const state = {
  servers: { ...dataset(), list: [], wpad: new Map(), wpadTags: new Map(), etag: null, text: '' },
  clients: { ...dataset(), rows: [], byId: new Map(), byIp: new Map(), fetchedAt: 0, sort: { col: 'ip', dir: 1 }, listId: 0, ranks: null },
  reservations: { ...dataset(), rows: [], etag: null, text: '', byId: new Map(), byIp: new Map() },
};

const inFlight = new Map();
/** The load of `name` under way ("clients", "servers", "reservations"), or null. */
export const loadInFlight = (name) => inFlight.get(name) ?? null;
/** Runs `load` unless the same load is under way; either way resolves when it is done. */
function shared(name, load) {
  if (!inFlight.has(name)) inFlight.set(name, load().finally(() => inFlight.delete(name)));
  return inFlight.get(name);
}

function settle(set, got) {
  if (got.ok) {
    set.status = 'ready';
    set.error = '';
    set.signedOut = false;
    return true;
  }
  set.error = got.message ?? describeError(got);
  set.signedOut = Boolean(got.signedOut);
  if (set.status !== 'ready') set.status = 'error';
  return false;
}

function starting(set) {
  if (set.status === 'idle' || set.status === 'error') set.status = 'loading';
}

// ---------------------------------------------------------------- server settings

export function loadServers() {
  return shared('servers', async () => {
    const set = state.servers;
    starting(set);
    const got = await call(API.server, 1, 'get');
    if (!got.ok) return settle(set, got);
    const list = got.data?.data ?? [];
    const wpads = await Promise.all(list.map((s) => call(API.wpad, 1, 'get', { ifname: s.ifname })));
    settle(set, got);
    const wpad = new Map(list.map((s, i) => [s.ifname, wpads[i].ok ? wpads[i].data : null]));
    const text = JSON.stringify([list, [...wpad]]);
    set.etag = got.etag;
    // Each interface's WPAD option has a tag of its own.
    set.wpadTags = new Map(list.map((s, i) => [s.ifname, wpads[i].ok ? wpads[i].etag : null]));
    if (text !== set.text) {
      set.list = list;
      set.wpad = wpad;
      set.text = text;
      set.version++;
    }
    return true;
  });
}

// ---------------------------------------------------------------- reservations

export function reservationRows(list) {
  return [
    ...(list?.ipv4 ?? []).map((r) => ({ family: 4, id: r.clid, ip: r.ip, hostname: r.hostname ?? '' })),
    ...(list?.ipv6 ?? []).map((r) => ({ family: 6, id: r.clid, ip: r.ip, hostname: r.hostname ?? '' })),
  ];
}

/** The keyed lookups of a list of reservations: by family and identifier, by address. */
export function indexReservations(rows) {
  const byId = new Map();
  const byIp = new Map();
  for (const r of rows) {
    const idKey = `${r.family}|${normalizeId(r.id)}`;
    if (!byId.has(idKey)) byId.set(idKey, r);
    byIp.set(addressSortKey(r.ip.trim()), r);
  }
  return { byId, byIp };
}

/** Reads the reservations as stored now, with their tag, without touching the shared state. */
export async function fetchReservations() {
  const got = await call(API.reservation, 2, 'get');
  return got.ok ? { ok: true, rows: reservationRows(got.data?.reservationList), etag: got.etag } : got;
}

/** Takes a list read from the device (by a load or after a save) as the shared state. */
export function adoptReservations(rows, etag) {
  const set = state.reservations;
  set.status = 'ready';
  set.error = '';
  set.signedOut = false;
  set.etag = etag ?? null;
  const text = JSON.stringify(rows);
  if (text === set.text) return;
  set.rows = rows;
  set.text = text;
  Object.assign(set, indexReservations(rows));
  set.version++;
  pruneLastSeen();
}

export function loadReservations() {
  return shared('reservations', async () => {
    const set = state.reservations;
    starting(set);
    const got = await fetchReservations();
    if (!got.ok) return settle(set, got);
    adoptReservations(got.rows, got.etag);
    noteSeen();
    return true;
  });
}

// ---------------------------------------------------------------- client list

let worker = null;
let workerSeq = 0;
const workerJobs = new Map();

function listWorker() {
  if (!worker) {
    worker = new Worker(new URL('./clients-worker.js', import.meta.url), { type: 'module' });
    worker.addEventListener('message', ({ data }) => {
      if (data.ranks) {
        if (data.id === state.clients.listId) state.clients.ranks = data.ranks;
        return;
      }
      const job = workerJobs.get(data.id);
      if (!job) return;
      if (data.rows) {
        for (const r of data.rows) job.rows.push(r);
        job.progress?.(job.rows, data.total);
        return;
      }
      workerJobs.delete(data.id);
      job.resolve(data.failure ? { ok: false, ...data.failure } : { ok: true, id: data.id, rows: job.rows, fetchedAt: data.fetchedAt, sort: data.sort });
    });
  }
  return worker;
}

function listOnce(token, sort, progress) {
  return new Promise((resolve) => {
    const id = ++workerSeq;
    workerJobs.set(id, { rows: [], resolve, progress });
    const url = new URL(`/webapi/${API.clients}/2/list`, location.href).href;
    listWorker().postMessage({ id, url, token, sort });
  });
}

async function listClients(sort, progress) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const token = currentToken();
    const got = await listOnce(token, sort, progress);
    if (got.ok) return got;
    if (got.status === 401) {
      if (await reauthorize(token, { byRequest: true })) continue;
      return { ok: false, signedOut: true, message: NOT_SIGNED_IN };
    }
    if (got.code !== undefined) return { ok: false, code: got.code, reason: got.reason, message: describeError(got) };
    if (got.status) return { ok: false, message: got.reason ? `the device answered HTTP ${got.status}: ${got.reason}` : `the device answered HTTP ${got.status}` };
    return { ok: false, message: got.message };
  }
  return { ok: false, signedOut: true, message: NOT_SIGNED_IN };
}

const INDEX_SLICE = 5000;
const FIRST_PAGE = 100;
let onPartial = () => {};
/** Sets what shows the first page of the client list while the rest is still coming. */
export function setOnPartial(fn) {
  onPartial = fn;
}
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Rows sorted as `sort` says: the worker sorts them so, and the list keeps that order. */
export function loadClients() {
  return shared('clients', async () => {
    const set = state.clients;
    starting(set);
    const sort = { ...set.sort };
    // The first time, the first page is shown as soon as it has come: the rows arrive in the
    // list's order.
    const first = set.status === 'loading' ? (rows, total) => {
      if (set.status !== 'loading' || rows.length < FIRST_PAGE || rows.length >= total) return;
      set.rows = rows.slice();
      set.partial = { received: rows.length, total };
      set.status = 'ready';
      set.version++;
      onPartial();
    } : null;
    const got = await listClients(sort, first);
    set.partial = null;
    if (!settle(set, got)) return false;
    set.rows = got.rows;
    set.listId = got.id;
    set.ranks = null;
    // A sort chosen while the list was on its way applies to it too.
    if (set.sort.col !== got.sort.col || set.sort.dir !== got.sort.dir) sortRows(set.rows, set.sort.col, set.sort.dir);
    set.fetchedAt = got.fetchedAt;
    const byId = new Map();
    const byIp = new Map();
    // In slices, each a short task, so that a refresh never holds the page for long.
    for (let start = 0; start < got.rows.length; start += INDEX_SLICE) {
      if (start) await nextTask();
      for (const c of got.rows.slice(start, start + INDEX_SLICE)) {
        // A client that holds a lease now wins over an expired record of the same identifier.
        const prev = byId.get(c.idKey);
        if (!prev || prev.expireKind === 'expired') byId.set(c.idKey, c);
        if (c.expireKind !== 'expired') byIp.set(c.ipKey, c);
      }
    }
    set.byId = byId;
    set.byIp = byIp;
    set.version++;
    noteSeen();
    return true;
  });
}

/** Whether a client holds its lease now (the end of an "expired" or passed lease is sure). */
export function isLive(c, now = Date.now()) {
  if (c.expireKind === 'expired') return false;
  return c.deadline === null || c.deadline + 60000 > now;
}

/** The live lease of a family and identifier, or null. */
export function liveLeaseOf(family, id) {
  const c = state.clients.byId.get(`${family}|${normalizeId(id)}`);
  return c && isLive(c) ? c : null;
}

/** The reservation of a client (same family and identifier), or undefined. */
export const reservationOf = (client) => state.reservations.byId.get(client.idKey);

// ---------------------------------------------------------------- last seen

const LAST_SEEN_KEY = 'varo-dhcp-last-seen';
// The store keeps the reserved clients only: at most this many (twice the default limit of
// reservations per family), the ones seen longest ago dropped first.
export const LAST_SEEN_MAX = 2000;
const lastSeen = readLastSeen();
let lastSeenText = '';

function readLastSeen() {
  try {
    const stored = JSON.parse(localStorage.getItem(LAST_SEEN_KEY) ?? '{}') ?? {};
    return new Map(Object.entries(stored).filter(([, t]) => Number.isFinite(t)));
  } catch {
    return new Map();
  }
}

export const lastSeenOf = (id) => lastSeen.get(normalizeId(id));

function pruneLastSeen() {
  if (state.reservations.status !== 'ready') return;
  const wanted = new Set(state.reservations.rows.map((r) => normalizeId(r.id)));
  for (const id of lastSeen.keys()) if (!wanted.has(id)) lastSeen.delete(id);
  if (lastSeen.size > LAST_SEEN_MAX) {
    const newest = [...lastSeen].sort((a, b) => b[1] - a[1]).slice(0, LAST_SEEN_MAX);
    lastSeen.clear();
    for (const [id, t] of newest) lastSeen.set(id, t);
  }
}

/** Notes the reserved clients that hold a lease now, and stores the record when it changed. */
function noteSeen() {
  if (state.reservations.status !== 'ready' || state.clients.status !== 'ready') return;
  // Minutes are enough for "last seen", and spare the storage a write on every refresh.
  const now = Math.floor(state.clients.fetchedAt / 60000) * 60000;
  for (const r of state.reservations.rows) {
    if (liveLeaseOf(r.family, r.id)) lastSeen.set(normalizeId(r.id), now);
  }
  pruneLastSeen();
  const text = JSON.stringify(Object.fromEntries(lastSeen));
  if (text === lastSeenText) return;
  lastSeenText = text;
  try {
    localStorage.setItem(LAST_SEEN_KEY, text);
  } catch {
    // A full or disabled storage only loses the "last seen" times.
  }
}
