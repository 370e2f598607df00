// What the host knows of each client beyond the lease list: whether it is on the link now,
// its manufacturer, when it was first and last seen and since when it holds its address, and
// the lease events as they happen (host paths below /webapi/facts/, not the module's API). A
// host that keeps no facts answers 404: the page then shows the lease list alone and
// refreshes it as before.
import { currentToken } from './api.js';
import { addressSortKey } from './addr.js';
import { COMPARE, clientRow } from './clientrows.js';
import { loadInFlight, state } from './state.js';

// status: "idle", "ready", or "unavailable" (the host keeps no facts). `stream`: "off",
// "connecting", "live".
export const facts = { status: 'idle', stream: 'off', byAddress: new Map(), history: false, lastEvent: null, version: 0 };

/**
 * A request to a host path with the token the page holds; {ok, status, data} (data: the
 * answer's "data"). The facts never ask for a token themselves: the module's calls do that,
 * and the facts follow once the person has signed in.
 */
async function hostRequest(path, init = {}) {
  const token = currentToken();
  const headers = { ...(init.headers ?? {}) };
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(path, { ...init, headers, cache: 'no-store' });
  } catch (e) {
    return { ok: false, status: 0, message: `the device did not answer (${e.message})` };
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.ok && body?.success) return { ok: true, status: 200, data: body.data };
  // A refusal's words: the host's reason (a change the service did not take), or its description.
  return { ok: false, status: response.status, message: body?.error?.reason || (body?.error?.data?.desc ?? `HTTP ${response.status}`) };
}

/** GET of a host path (see hostRequest). */
export const hostGet = (path) => hostRequest(path);

/** POST of `params` as JSON to a host path (see hostRequest). */
export const hostPost = (path, params) => hostRequest(path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(params),
});

function take(device) {
  facts.byAddress.set(device.address, device);
}

/** Reads the facts of every lease. */
export async function loadFacts() {
  const got = await hostGet('/webapi/facts/devices');
  if (!got.ok) {
    if (got.status === 404) facts.status = 'unavailable';
    return false;
  }
  facts.byAddress = new Map();
  for (const d of got.data.devices ?? []) take(d);
  facts.history = Boolean(got.data.history);
  facts.lastEvent = got.data.last_event ?? null;
  facts.status = 'ready';
  facts.version++;
  return true;
}

export const factsOf = (client) => facts.byAddress.get(client.ip);

// ---------------------------------------------------------------- the lease list, live

let held = [];
let afterHeld = () => {};
/** What to run when events held back during a read of the list have been applied. */
export function setAfterHeld(fn) {
  afterHeld = fn;
}

let rowsIndex = { rows: null, byIp: new Map() };
/** Every row of the list by address (the lease log holds one record per address). */
function rowsByIp(set) {
  if (rowsIndex.rows !== set.rows) {
    const byIp = new Map();
    for (const c of set.rows) byIp.set(c.ipKey, c);
    rowsIndex = { rows: set.rows, byIp };
  }
  return rowsIndex.byIp;
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Where `row` is or goes in rows sorted as the list is: a binary search, not a scan.
function place(rows, row, sort) {
  const cmp = COMPARE[sort.col] ?? COMPARE.ip;
  const order = (a) => sort.dir * cmp(a, row) || byText(a.ipKey, row.ipKey);
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (order(rows[mid]) < 0) low = mid + 1;
    else high = mid;
  }
  return low;
}

/** The page's row for a lease event's data, as the list would give it now. */
function rowOfEvent(data, now) {
  const left = Math.max(0, Math.floor((data.expiry * 1000 - now) / 1000));
  const reserved = state.reservations.byIp?.has(addressSortKey(data.address));
  const expire = reserved ? 'unlimited' : left <= 0 ? 'expired' : `${Math.floor(left / 86400)},${Math.floor(left / 3600) % 24},${Math.floor(left / 60) % 60}`;
  const row = clientRow({ ip: data.address, clid: data.identifier, hostname: data.hostname, ifname: data.ifname, expire }, data.family, now);
  // The event knows the end to the second.
  if (row.expireKind === 'left') row.deadline = data.expiry * 1000;
  return row;
}

/**
 * Applies lease events (added, renewed, changed, removed) to the shown list: each is found
 * and placed by a binary search, so a change costs the page in proportion to itself. False
 * when the list is not loaded (a full load follows).
 */
export function applyLeaseEvents(events) {
  const set = state.clients;
  if (!events.length) return false;
  // A read of the whole list under way would replace the rows with what it read before these
  // events: they wait for it and are applied after (applying one twice changes nothing).
  const loading = loadInFlight('clients');
  if (loading) {
    held.push(...events);
    if (held.length === events.length) {
      loading.finally(() => {
        const batch = held;
        held = [];
        if (applyLeaseEvents(batch)) afterHeld();
      });
    }
    return false;
  }
  if (set.status !== 'ready') return false;
  const now = Date.now();
  const byIp = rowsByIp(set);
  for (const { type, data } of events) {
    const ipKey = addressSortKey(data.address);
    const old = byIp.get(ipKey);
    if (old) {
      let at = place(set.rows, old, set.sort);
      while (at < set.rows.length && set.rows[at] !== old) at++;
      if (at < set.rows.length) set.rows.splice(at, 1);
      byIp.delete(ipKey);
      if (set.byIp.get(ipKey) === old) set.byIp.delete(ipKey);
      if (set.byId.get(old.idKey) === old) set.byId.delete(old.idKey);
    }
    if (type === 'removed') {
      facts.byAddress.delete(data.address);
      continue;
    }
    const row = rowOfEvent(data, now);
    set.rows.splice(place(set.rows, row, set.sort), 0, row);
    byIp.set(ipKey, row);
    if (row.expireKind !== 'expired') set.byIp.set(ipKey, row);
    const prev = set.byId.get(row.idKey);
    if (!prev || prev.expireKind === 'expired') set.byId.set(row.idKey, row);
    take(data);
  }
  // Each row's place in the other columns' orders is no longer known.
  set.ranks = null;
  set.version++;
  facts.version++;
  return true;
}

/** A presence event: the client's state on the link changed. */
export function applyPresence(data) {
  const known = facts.byAddress.get(data.address);
  if (!known) return false;
  known.presence = data.presence;
  known.confirmed_ago = data.confirmed_ago;
  known.presenceAt = Date.now();
  facts.version++;
  return true;
}

// ---------------------------------------------------------------- the event stream

/** One Server-Sent Events message from its lines. */
function parseEvent(block) {
  const event = { type: 'message', data: '', id: null };
  for (const line of block.split('\n')) {
    if (!line || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
    if (field === 'event') event.type = value;
    else if (field === 'data') event.data = event.data ? `${event.data}\n${value}` : value;
    else if (field === 'id') event.id = value;
  }
  return event;
}

/**
 * Follows the host's event stream (fetch rather than EventSource, so the token goes in a
 * header), reconnecting with the last id it saw. `handlers`: lease(events[]) for a batch of
 * lease events, presence(data), config(), resync() when events were missed, state(stream).
 * Returns a function that stops it.
 */
export function followEvents(handlers) {
  let stopped = false;
  let abort = null;
  let pending = [];
  let flushQueued = false;
  // Lease events that arrive together are applied together, once per frame.
  const flush = () => {
    flushQueued = false;
    const batch = pending;
    pending = [];
    if (batch.length) handlers.lease(batch);
  };
  const dispatch = (event) => {
    if (event.id !== null && event.id !== '') facts.lastEvent = Number(event.id);
    if (event.type === 'resync') return handlers.resync();
    if (event.type === 'config') return handlers.config();
    let data = null;
    try {
      data = JSON.parse(event.data);
    } catch {
      return undefined;
    }
    if (event.type === 'presence') return handlers.presence(data);
    if (['added', 'renewed', 'changed', 'removed'].includes(event.type)) {
      pending.push({ type: event.type, data });
      if (!flushQueued) {
        flushQueued = true;
        // A hidden tab draws no frames: its events are applied as they come, so none pile up.
        if (document.hidden) setTimeout(flush, 0);
        else requestAnimationFrame(flush);
      }
    }
    return undefined;
  };
  const setStream = (s) => {
    facts.stream = s;
    handlers.state(s);
  };
  (async () => {
    let delay = 1000;
    while (!stopped) {
      setStream('connecting');
      const token = currentToken();
      const headers = token ? { Authorization: `Bearer ${token}` } : {};
      if (facts.lastEvent !== null) headers['Last-Event-ID'] = String(facts.lastEvent);
      abort = new AbortController();
      try {
        const response = await fetch('/webapi/facts/events', { headers, cache: 'no-store', signal: abort.signal });
        if (response.status === 404) {
          facts.status = 'unavailable';
          return setStream('off');
        }
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        setStream('live');
        delay = 1000;
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            dispatch(parseEvent(buffer.slice(0, end)));
            buffer = buffer.slice(end + 2);
          }
        }
      } catch {
        // Gone or refused: tried again below, a little later each time.
      }
      if (stopped) break;
      setStream('connecting');
      await new Promise((r) => setTimeout(r, delay));
      delay = Math.min(delay * 2, 30000);
    }
    return setStream('off');
  })();
  return () => {
    stopped = true;
    abort?.abort();
  };
}
