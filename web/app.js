// The administration page: overview per interface, the client list, the reservations and the
// server settings. Everything it shows comes from the module's API (api.js) and everything it
// changes goes through it; the page keeps only its view state and, in this browser, when it
// last saw each client.
import { API, call, describeError, setTokenPrompt } from './api.js';
import * as A from './addr.js';
import { CSV_HEADER, parseCsv, toCsv } from './csv.js';

// Seconds between refreshes: 10, or ?refresh=N in the page's address.
const REFRESH_MS = Math.max(1, Number(new URLSearchParams(location.search).get('refresh')) || 10) * 1000;
const PAGE_SIZE = 100;
const DEFAULT_RULE_LIMIT = 500;
const LAST_SEEN_KEY = 'varo-dhcp-last-seen';

const $ = (id) => document.getElementById(id);

/** A new element with properties (attributes for names with "-" or "aria"), and children. */
function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else if (name.includes('-') || name === 'role' || name === 'for') node.setAttribute(name, value === true ? '' : value);
    else node[name] = value;
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

const state = {
  servers: [],
  wpad: new Map(),
  clients: [],
  fetchedAt: 0,
  reservations: [],
  draft: [],
  draftDirty: false,
  draftSeq: 0,
  sort: { col: 'ip', dir: 1 },
  search: '',
  ifFilter: '',
  famFilter: '',
  kindFilter: '',
  page: 0,
  selected: new Set(),
  lastSeen: readLastSeen(),
  ruleLimitExceeded: { 4: false, 6: false },
};

function readLastSeen() {
  try {
    return JSON.parse(localStorage.getItem(LAST_SEEN_KEY) ?? '{}') ?? {};
  } catch {
    return {};
  }
}

// ---------------------------------------------------------------- notices and errors

let noticeTimer = 0;
function notice(text, kind = 'ok') {
  const box = $('notice');
  box.textContent = text;
  box.className = `notice ${kind}`;
  box.hidden = false;
  clearTimeout(noticeTimer);
  if (kind === 'ok') noticeTimer = setTimeout(() => (box.hidden = true), 12000);
}

function setFieldError(input, text) {
  const holder = document.getElementById(input.getAttribute('aria-describedby') ?? '');
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  if (holder) holder.textContent = text ?? '';
}

function setFormError(box, text) {
  box.textContent = text ?? '';
  box.hidden = !text;
}

// ---------------------------------------------------------------- tabs

const TABS = ['overview', 'clients', 'reservations', 'settings'];

function selectTab(name, focusTab = false) {
  if (!TABS.includes(name)) name = 'overview';
  for (const t of TABS) {
    const tab = $(`tab-${t}`);
    const on = t === name;
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    $(`view-${t}`).hidden = !on;
  }
  if (focusTab) $(`tab-${name}`).focus();
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function setUpTabs() {
  for (const t of TABS) $(`tab-${t}`).addEventListener('click', () => selectTab(t));
  document.querySelector('.tabs').addEventListener('keydown', (e) => {
    const current = TABS.findIndex((t) => $(`tab-${t}`).getAttribute('aria-selected') === 'true');
    let next = -1;
    if (e.key === 'ArrowRight') next = (current + 1) % TABS.length;
    else if (e.key === 'ArrowLeft') next = (current + TABS.length - 1) % TABS.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = TABS.length - 1;
    if (next < 0) return;
    e.preventDefault();
    selectTab(TABS[next], true);
  });
  window.addEventListener('hashchange', () => selectTab(location.hash.slice(1)));
  selectTab(location.hash.slice(1));
}

// ---------------------------------------------------------------- loading

async function loadServers() {
  const got = await call(API.server, 1, 'get');
  if (!got.ok) {
    notice(`Could not read the server settings: ${got.message}`, 'error');
    return false;
  }
  state.servers = got.data?.data ?? [];
  const wpads = await Promise.all(state.servers.map((s) => call(API.wpad, 1, 'get', { ifname: s.ifname })));
  state.wpad = new Map(state.servers.map((s, i) => [s.ifname, wpads[i].ok ? wpads[i].data : null]));
  return true;
}

function clientRow(entry, family, now) {
  const expire = A.parseExpire(entry.expire);
  const deadline = expire.kind === 'left' ? now + expire.seconds * 1000 : null;
  return {
    key: `${family}|${entry.clid}|${entry.ip}`,
    family,
    ifname: entry.ifname ?? '',
    ip: entry.ip,
    clid: entry.clid,
    hostname: entry.hostname ?? '',
    expireKind: expire.kind,
    deadline,
  };
}

async function loadClients() {
  const got = await call(API.clients, 2, 'list', { ifname: 'all' });
  if (!got.ok) {
    notice(`Could not read the client list: ${got.message}`, 'error');
    return false;
  }
  const now = Date.now();
  const list = got.data?.clientList ?? {};
  state.clients = [
    ...(list.ipv4 ?? []).map((e) => clientRow(e, 4, now)),
    ...(list.ipv6 ?? []).map((e) => clientRow(e, 6, now)),
  ];
  state.fetchedAt = now;
  const keys = new Set(state.clients.map((c) => c.key));
  for (const k of state.selected) if (!keys.has(k)) state.selected.delete(k);
  for (const c of state.clients) {
    if (c.expireKind !== 'expired') state.lastSeen[A.normalizeId(c.clid)] = now;
  }
  try {
    localStorage.setItem(LAST_SEEN_KEY, JSON.stringify(state.lastSeen));
  } catch {
    // A full or disabled storage only loses the "last seen" times.
  }
  return true;
}

function reservationRows(list) {
  return [
    ...(list?.ipv4 ?? []).map((r) => ({ family: 4, id: r.clid, ip: r.ip, hostname: r.hostname ?? '' })),
    ...(list?.ipv6 ?? []).map((r) => ({ family: 6, id: r.clid, ip: r.ip, hostname: r.hostname ?? '' })),
  ];
}

async function fetchReservations() {
  const got = await call(API.reservation, 2, 'get');
  return got.ok ? { ok: true, rows: reservationRows(got.data?.reservationList) } : got;
}

async function loadReservations() {
  const got = await fetchReservations();
  if (!got.ok) {
    notice(`Could not read the reservations: ${got.message}`, 'error');
    return false;
  }
  state.reservations = got.rows;
  if (!state.draftDirty) resetDraft();
  return true;
}

let refreshing = false;
async function refresh(all) {
  if (refreshing) return;
  refreshing = true;
  try {
    if (all) {
      await Promise.all([loadServers(), loadReservations(), loadClients()]);
      renderSettings();
      renderReservations();
    } else {
      await loadClients();
      updateReservationStatus();
    }
    renderOverview();
    renderClients();
    $('refresh-state').textContent = `Updated ${new Date(state.fetchedAt || Date.now()).toLocaleTimeString()}`;
  } finally {
    refreshing = false;
  }
}

// ---------------------------------------------------------------- lookups

function reservationOf(client) {
  const id = A.normalizeId(client.clid);
  return state.reservations.find((r) => r.family === client.family && A.normalizeId(r.id) === id);
}

function activeLeaseOf(reservation, family) {
  const id = A.normalizeId(reservation.id);
  return state.clients.find(
    (c) => c.family === family && A.normalizeId(c.clid) === id && c.expireKind !== 'expired' &&
      (c.deadline === null || c.deadline > Date.now()));
}

/** The configured subnets a reservation's address can be served from. */
function insideConfiguredSubnet(key) {
  return state.servers.some((s) => {
    if (key.family === 4 && s.ipv4) {
      const begin = A.parseIPv4(s.ipv4.begin);
      return begin !== null && A.sameNetwork4(begin, Number(key.value), s.ipv4.prefix);
    }
    if (key.family === 6 && s.ipv6) {
      const prefix = A.parseIPv6(s.ipv6.prefix);
      return prefix !== null && A.sameNetwork6(prefix, key.value);
    }
    return false;
  });
}

// ---------------------------------------------------------------- overview

const V6_MODES = {
  'ra-only': 'Router advertisements only',
  'ra-stateless': 'Stateless (addresses by SLAAC, settings by DHCPv6)',
  stateful: 'Stateful (addresses from the range)',
};

/** Addresses inside [begin, end] that leases of the interface or reservations hold. */
function poolUsage(ifname, family, begin, end) {
  const now = Date.now();
  const inRange = (text) => {
    const k = A.addressKey(text);
    return k && k.family === family && k.value >= begin && k.value <= end ? k.value.toString() : null;
  };
  const leased = new Set();
  for (const c of state.clients) {
    if (c.family !== family || c.ifname !== ifname || c.expireKind === 'expired') continue;
    if (c.deadline !== null && c.deadline <= now) continue;
    const v = inRange(c.ip);
    if (v) leased.add(v);
  }
  const reserved = new Set();
  for (const r of state.reservations) {
    const v = inRange(r.ip);
    if (v) reserved.add(v);
  }
  const used = new Set([...leased, ...reserved]);
  return { leased: leased.size, reserved: reserved.size, used: BigInt(used.size), size: end - begin + 1n };
}

function usageBar(label, usage) {
  const permille = usage.size > 0n ? Number((usage.used * 100000n) / usage.size) / 1000 : 0;
  const pct = Number.isInteger(permille) ? `${permille} %` : `${permille.toFixed(permille < 10 ? 1 : 0)} %`;
  const level = permille >= 90 ? 'crit' : permille >= 80 ? 'warn' : 'fine';
  const text = `${usage.used} of ${usage.size} addresses in use (${pct})`;
  return h('div', { className: 'usage' },
    h('div', { className: 'usage-label' }, h('span', {}, label), h('span', { className: 'usage-figure' }, text)),
    h('div', {
      className: `bar ${level}`, role: 'meter', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(Math.min(100, permille)), 'aria-valuetext': text,
    }, h('span', { style: `width: ${Math.min(100, permille)}%` })),
    h('p', { className: 'muted small' }, `${usage.leased} leased, ${usage.reserved} reserved inside the range`));
}

function facts(rows) {
  return h('dl', { className: 'facts' }, rows.filter(Boolean).flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

function onOff(on) {
  return h('span', { className: `badge ${on ? 'on' : 'off'}` }, on ? 'On' : 'Off');
}

function renderOverview() {
  const box = $('overview-cards');
  box.replaceChildren();
  if (state.servers.length === 0) {
    box.append(h('p', { className: 'muted' }, 'No interface has a DHCP server configuration yet. Add one under Settings.'));
    return;
  }
  for (const s of state.servers) {
    const card = h('article', { className: 'card' }, h('h3', {}, s.ifname));
    if (s.ipv4) {
      const v = s.ipv4;
      const dns = [v.dns1, v.dns2].filter((d) => d && d !== '0.0.0.0').join(', ');
      card.append(h('h4', {}, 'IPv4 ', onOff(v.enable)),
        facts([
          ['Range', `${v.begin} – ${v.end} /${v.prefix}`],
          ['Lease time', A.formatDuration(v.lease)],
          ['Router', v.gateway],
          ['DNS', v.use_host_dns ? `this device${dns ? ` (${dns})` : ''}` : dns || '—'],
          ['Domain', v.domain || '—'],
        ]));
      const b = A.parseIPv4(v.begin);
      const e = A.parseIPv4(v.end);
      if (b !== null && e !== null && b <= e) card.append(usageBar(`IPv4 pool of ${s.ifname}`, poolUsage(s.ifname, 4, BigInt(b), BigInt(e))));
    }
    if (s.ipv6) {
      const v = s.ipv6;
      const dns = [v.dns1, v.dns2].filter((d) => d && d !== '::').join(', ');
      card.append(h('h4', {}, 'IPv6 ', onOff(v.enable)),
        facts([
          ['Mode', V6_MODES[v.type] ?? v.type],
          ['Prefix', v.prefix],
          v.type === 'stateful' && ['Range', `${v.begin} – ${v.end}`],
          ['Lifetimes', `preferred ${A.formatDuration(v.prefer_life_time)}, valid ${A.formatDuration(v.valid_life_time)}`],
          ['Router', v.gateway],
          ['DNS', v.use_host_dns ? 'this device' : dns || '—'],
        ]));
      const b = A.parseIPv6(v.begin);
      const e = A.parseIPv6(v.end);
      if (v.type === 'stateful' && b !== null && e !== null && b <= e) card.append(usageBar(`IPv6 pool of ${s.ifname}`, poolUsage(s.ifname, 6, b, e)));
    }
    const w = state.wpad.get(s.ifname);
    if (w) card.append(facts([['WPAD', w.enable ? w.url || '(no URL)' : 'off']]));
    box.append(card);
  }
}

// ---------------------------------------------------------------- client list

function timeLeftValue(c) {
  if (c.expireKind === 'unlimited') return Number.POSITIVE_INFINITY;
  if (c.expireKind === 'expired') return -1;
  return c.deadline ?? -2;
}

const COMPARE = {
  ifname: (a, b) => a.ifname.localeCompare(b.ifname, undefined, { numeric: true }),
  ip: (a, b) => A.compareAddresses(a.ip, b.ip),
  clid: (a, b) => a.clid.localeCompare(b.clid),
  hostname: (a, b) => a.hostname.localeCompare(b.hostname, undefined, { sensitivity: 'base', numeric: true }),
  left: (a, b) => timeLeftValue(a) - timeLeftValue(b) || 0,
};

function matchesSearch(c, q) {
  if (!q) return true;
  const lower = q.toLowerCase();
  if (c.ip.toLowerCase().includes(lower) || c.hostname.toLowerCase().includes(lower)) return true;
  // An identifier typed with any separator or none: compare the hexadecimal digits alone.
  if (/^[0-9a-f:\-.\s]+$/i.test(q) && (!q.includes('.') || /^[0-9a-f]{4}(\.[0-9a-f]{4})+$/i.test(q))) {
    const digits = A.normalizeId(q);
    return digits.length >= 2 && A.normalizeId(c.clid).includes(digits);
  }
  return c.clid.toLowerCase().includes(lower);
}

function shownClients() {
  const q = state.search.trim();
  const list = state.clients.filter((c) => {
    if (state.ifFilter && c.ifname !== state.ifFilter) return false;
    if (state.famFilter && String(c.family) !== state.famFilter) return false;
    if (state.kindFilter) {
      const reserved = Boolean(reservationOf(c));
      if ((state.kindFilter === 'reserved') !== reserved) return false;
    }
    return matchesSearch(c, q);
  });
  const cmp = COMPARE[state.sort.col] ?? COMPARE.ip;
  return list.sort((a, b) => state.sort.dir * cmp(a, b) || A.compareAddresses(a.ip, b.ip));
}

function timeLeftCell(c) {
  if (c.expireKind === 'left') return h('span', { className: 'countdown', dataset: { deadline: String(c.deadline) } }, countdownText(c.deadline));
  return h('span', { className: `word ${c.expireKind}` }, c.expireKind === 'unknown' ? '—' : c.expireKind);
}

function countdownText(deadline) {
  const left = (deadline - Date.now()) / 1000;
  return left <= 0 ? 'expired' : A.formatCountdown(left);
}

function tickCountdowns() {
  for (const span of document.querySelectorAll('.countdown[data-deadline]')) {
    span.textContent = countdownText(Number(span.dataset.deadline));
  }
}

function clientRowElement(c) {
  const reservation = reservationOf(c);
  const label = c.hostname || c.ip;
  const reserveCell = reservation
    ? [h('span', { className: 'badge on' }, 'Reserved'),
      A.compareAddresses(reservation.ip, c.ip) !== 0 ? h('span', { className: 'small' }, ` ${reservation.ip} at renewal`) : null,
      h('button', { type: 'button', dataset: { role: 'edit' }, 'aria-label': `Edit reservation of ${label}`, onclick: () => openReserve(c, reservation) }, 'Edit reservation')]
    : [h('button', { type: 'button', dataset: { role: 'reserve' }, 'aria-label': `Reserve ${c.ip} for ${label}`, onclick: () => openReserve(c, null) }, 'Reserve')];
  const check = h('input', {
    type: 'checkbox', checked: state.selected.has(c.key), dataset: { role: 'select' }, 'aria-label': `Select ${c.ip}`,
    onchange: (e) => {
      if (e.target.checked) state.selected.add(c.key);
      else state.selected.delete(c.key);
      updateSelectionControls();
    },
  });
  return h('tr', { dataset: { key: c.key } },
    h('td', { className: 'check' }, check),
    h('td', { dataset: { label: 'Interface' } }, c.ifname || '—'),
    h('td', { dataset: { label: 'Address' }, className: 'mono' }, c.ip),
    h('td', { dataset: { label: 'Identifier' }, className: 'mono wrap' }, c.clid),
    h('td', { dataset: { label: 'Host name' } }, c.hostname || h('span', { className: 'muted' }, '—')),
    h('td', { dataset: { label: 'Time left' } }, timeLeftCell(c)),
    h('td', { dataset: { label: 'Reservation' }, className: 'actions' }, reserveCell));
}

function updateSelectionControls() {
  $('client-remove').disabled = state.selected.size === 0;
  $('client-remove').textContent = state.selected.size ? `Remove ${state.selected.size} selected lease${state.selected.size === 1 ? '' : 's'}` : 'Remove selected leases';
  const rows = [...$('client-rows').querySelectorAll('input[data-role=select]')];
  const all = $('client-select-all');
  all.checked = rows.length > 0 && rows.every((r) => r.checked);
  all.indeterminate = !all.checked && rows.some((r) => r.checked);
}

function renderInterfaceFilter() {
  const select = $('client-if');
  const names = [...new Set([...state.servers.map((s) => s.ifname), ...state.clients.map((c) => c.ifname).filter(Boolean)])].sort();
  const current = [...select.options].slice(1).map((o) => o.value);
  if (current.join('\n') === names.join('\n')) return;
  select.replaceChildren(h('option', { value: '' }, 'All'), ...names.map((n) => h('option', { value: n }, n)));
  select.value = names.includes(state.ifFilter) ? state.ifFilter : '';
}

function renderClients() {
  renderInterfaceFilter();
  const list = shownClients();
  const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
  state.page = Math.min(state.page, pages - 1);
  const start = state.page * PAGE_SIZE;
  const slice = list.slice(start, start + PAGE_SIZE);

  // A refresh rebuilds the rows; the control that had the focus gets it back.
  const tbody = $('client-rows');
  const active = document.activeElement;
  const focusKey = tbody.contains(active) ? { key: active.closest('tr')?.dataset.key, role: active.dataset.role } : null;
  tbody.replaceChildren(...slice.map(clientRowElement));
  if (slice.length === 0) {
    tbody.append(h('tr', {}, h('td', { colSpan: 7, className: 'muted empty' }, state.clients.length ? 'No client matches the search and filters.' : 'No clients.')));
  }
  if (focusKey?.key) {
    const row = [...tbody.rows].find((r) => r.dataset.key === focusKey.key);
    row?.querySelector(`[data-role="${focusKey.role}"]`)?.focus({ preventScroll: true });
  }
  $('client-count').textContent = list.length === state.clients.length
    ? `${list.length} client${list.length === 1 ? '' : 's'}`
    : `${list.length} of ${state.clients.length} clients match`;
  $('client-page').textContent = list.length ? `${start + 1}–${start + slice.length} of ${list.length}` : '';
  $('client-prev').disabled = state.page === 0;
  $('client-next').disabled = state.page >= pages - 1;
  for (const th of document.querySelectorAll('#client-table th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === state.sort.col ? (state.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
  updateSelectionControls();
}

async function removeSelected() {
  const chosen = state.clients.filter((c) => state.selected.has(c.key));
  const ipv4 = chosen.filter((c) => c.family === 4 && A.isMac(c.clid)).map((c) => c.clid);
  const ipv6 = chosen.filter((c) => c.family === 6 && A.isClientId(c.clid)).map((c) => c.clid);
  if (!ipv4.length && !ipv6.length) {
    notice('None of the selected clients has an identifier the device can remove.', 'error');
    return;
  }
  if (!confirm(`Remove the leases of ${ipv4.length + ipv6.length} client(s)? They get a new lease when they next ask.`)) return;
  const params = {};
  if (ipv4.length) params.ipv4 = ipv4;
  if (ipv6.length) params.ipv6 = ipv6;
  const done = await call(API.clients, 1, 'delete_devices', params);
  if (!done.ok) {
    notice(`The leases were not removed: ${done.message}`, 'error');
    return;
  }
  state.selected.clear();
  notice(`Removed the leases of ${ipv4.length + ipv6.length} client(s).`);
  await refresh(false);
}

function setUpClients() {
  const rerender = () => {
    state.page = 0;
    renderClients();
  };
  $('client-search').addEventListener('input', (e) => {
    state.search = e.target.value;
    rerender();
  });
  $('client-if').addEventListener('change', (e) => {
    state.ifFilter = e.target.value;
    rerender();
  });
  $('client-family').addEventListener('change', (e) => {
    state.famFilter = e.target.value;
    rerender();
  });
  $('client-kind').addEventListener('change', (e) => {
    state.kindFilter = e.target.value;
    rerender();
  });
  for (const th of document.querySelectorAll('#client-table th[data-sort]')) {
    th.querySelector('button').addEventListener('click', () => {
      const col = th.dataset.sort;
      state.sort = { col, dir: state.sort.col === col ? -state.sort.dir : 1 };
      renderClients();
    });
  }
  $('client-select-all').addEventListener('change', (e) => {
    for (const box of $('client-rows').querySelectorAll('input[data-role=select]')) {
      box.checked = e.target.checked;
      const key = box.closest('tr').dataset.key;
      if (e.target.checked) state.selected.add(key);
      else state.selected.delete(key);
    }
    updateSelectionControls();
  });
  $('client-remove').addEventListener('click', removeSelected);
  $('client-prev').addEventListener('click', () => {
    state.page = Math.max(0, state.page - 1);
    renderClients();
  });
  $('client-next').addEventListener('click', () => {
    state.page += 1;
    renderClients();
  });
}

// ---------------------------------------------------------------- reservation checks

/**
 * Checks one reservation as typed. Answers {errors: {id, ip, hostname}} with a text per bad
 * field, and the element to send (identifier in the form the device stores).
 */
function checkReservation(id, ip, hostname) {
  const errors = {};
  const key = A.addressKey(ip.trim());
  let identifier = id.trim();
  if (!ip.trim()) errors.ip = 'Enter the address to reserve.';
  else if (!key) errors.ip = `"${ip}" is not an IPv4 or IPv6 address.`;
  if (!identifier) {
    errors.id = 'Enter the MAC address or client identifier.';
  } else if (key?.family === 6) {
    if (!A.isClientId(identifier)) errors.id = 'An IPv6 reservation needs a client identifier: hexadecimal pairs joined by ":".';
  } else {
    const mac = A.canonicalMac(identifier);
    if (mac) identifier = mac;
    else if (key) errors.id = 'An IPv4 reservation needs a MAC address such as 02:00:00:12:34:56.';
  }
  const name = hostname.trim();
  if (!A.isHostName(name)) errors.hostname = 'Use letters, digits and "-", in labels joined by "."; the last label not all digits.';
  const element = key?.family === 6 ? { clid: identifier, ip: ip.trim(), hostname: name } : { mac: identifier, ip: ip.trim(), hostname: name };
  return { errors, element, family: key?.family ?? 4, key };
}

/** Where a refusal of a whole list most likely comes from: the row the device could not take. */
function locateRefusal(result, rows) {
  if (result.code !== 4302) return null;
  if (typeof result.data === 'string') {
    const i = rows.findIndex((r) => r.hostname === result.data);
    if (i >= 0) return { index: i, field: 'hostname', text: 'the host name is too long' };
  }
  const seen = new Map();
  for (let i = 0; i < rows.length; i++) {
    const k = A.addressKey(rows[i].ip.trim());
    if (!k) continue;
    const id = `${k.family}/${k.value}`;
    if (seen.has(id)) return { index: i, field: 'ip', text: `the address is already reserved in row ${seen.get(id) + 1}` };
    seen.set(id, i);
  }
  return null;
}

// ---------------------------------------------------------------- reserve dialog

let reserveContext = null;

function openReserve(client, reservation) {
  reserveContext = { client, reservation };
  const dialog = $('reserve-dialog');
  $('reserve-title').textContent = reservation ? 'Edit reservation' : 'Reserve an address';
  $('reserve-hint').textContent = `Saving stores the reservation and removes the current lease of ${client.hostname || client.ip}, so that its next renewal gets the reserved address.`;
  $('reserve-id').value = reservation?.id ?? client.clid;
  $('reserve-ip').value = reservation?.ip ?? client.ip;
  $('reserve-hostname').value = reservation?.hostname ?? client.hostname;
  for (const f of ['reserve-id', 'reserve-ip', 'reserve-hostname']) setFieldError($(f), '');
  setFormError($('reserve-error'), '');
  dialog.showModal();
  $('reserve-ip').focus();
}

async function saveReserve(e) {
  e.preventDefault();
  const { client, reservation } = reserveContext;
  const fields = { id: $('reserve-id'), ip: $('reserve-ip'), hostname: $('reserve-hostname') };
  const checked = checkReservation(fields.id.value, fields.ip.value, fields.hostname.value);
  for (const [name, input] of Object.entries(fields)) setFieldError(input, checked.errors[name]);
  setFormError($('reserve-error'), '');
  const firstBad = Object.keys(fields).find((n) => checked.errors[n]);
  if (firstBad) {
    fields[firstBad].focus();
    return;
  }
  const button = $('reserve-save');
  button.disabled = true;
  try {
    // "set" replaces the whole list: start from what the device holds now.
    const current = await fetchReservations();
    if (!current.ok) {
      setFormError($('reserve-error'), `Could not read the reservations: ${current.message}`);
      return;
    }
    const replaced = reservation ?? { id: client.clid, family: client.family };
    const keep = current.rows.filter((r) => !(r.family === replaced.family && A.normalizeId(r.id) === A.normalizeId(replaced.id)));
    const rows = [...keep.map((r) => ({ id: r.id, ip: r.ip, hostname: r.hostname })), { id: checked.element.mac ?? checked.element.clid, ip: checked.element.ip, hostname: checked.element.hostname }];
    const sent = await call(API.reservation, 1, 'set', { reservationData: rows.map((r) => checkReservation(r.id, r.ip, r.hostname).element) });
    if (!sent.ok) {
      const where = locateRefusal(sent, rows);
      if (where && where.index === rows.length - 1) {
        setFieldError(fields[where.field], `Refused by the device (${sent.message}): ${where.text}.`);
        fields[where.field].focus();
      } else {
        setFormError($('reserve-error'), `Not saved. Refused by the device: ${sent.message}`);
      }
      return;
    }
    // The client keeps its old lease until it is removed; removing it makes its next
    // renewal ask again and get the reserved address.
    const family = client.family;
    const removal = family === 4 ? { ipv4: [client.clid] } : { ipv6: [client.clid] };
    const removed = await call(API.clients, 1, 'delete_devices', removal);
    $('reserve-dialog').close();
    const who = checked.element.hostname || client.hostname || client.clid;
    if (removed.ok) {
      notice(`Reserved ${checked.element.ip} for ${who}. Its current lease was removed, so its next renewal gets the reserved address.`);
    } else {
      notice(`Reserved ${checked.element.ip} for ${who}, but its current lease was not removed (${removed.message}); it gets the reserved address when that lease ends.`, 'error');
    }
    await Promise.all([loadReservations(), loadClients()]);
    renderReservations();
    renderOverview();
    renderClients();
  } finally {
    button.disabled = false;
  }
}

function setUpReserveDialog() {
  $('reserve-form').addEventListener('submit', saveReserve);
  $('reserve-cancel').addEventListener('click', () => $('reserve-dialog').close());
}

// ---------------------------------------------------------------- reservations view

function resetDraft() {
  state.draft = state.reservations.map((r) => ({ key: ++state.draftSeq, id: r.id, ip: r.ip, hostname: r.hostname, errors: {} }));
  state.draftDirty = false;
}

function markDirty() {
  state.draftDirty = true;
  $('res-discard').disabled = false;
}

function reservationStatus(row) {
  const key = A.addressKey(row.ip.trim());
  if (!row.id.trim() || !key) return [];
  const parts = [];
  const reservation = { id: row.id.trim() };
  const lease = activeLeaseOf(reservation, key.family);
  if (lease) {
    parts.push(h('span', { className: 'badge on' }, 'In use'));
    if (A.compareAddresses(lease.ip, row.ip.trim()) !== 0) parts.push(h('span', { className: 'small' }, ` now at ${lease.ip}`));
  } else {
    const seen = state.lastSeen[A.normalizeId(row.id)];
    parts.push(h('span', { className: 'muted small' }, seen ? `Last seen ${A.formatAgo(Date.now() - seen)}` : 'Not seen'));
  }
  if (!insideConfiguredSubnet(key)) {
    parts.push(h('span', { className: 'warning small' }, `Outside every configured IPv${key.family} subnet: the server never hands it out.`));
  }
  return parts;
}

function updateReservationStatus() {
  for (const row of state.draft) {
    const cell = document.querySelector(`#res-rows tr[data-key="${row.key}"] .status`);
    if (cell) cell.replaceChildren(...reservationStatus(row));
  }
  renderLimit();
}

function renderLimit() {
  const counts = { 4: 0, 6: 0 };
  for (const r of state.draft) {
    const k = A.addressKey(r.ip.trim());
    if (k) counts[k.family]++;
  }
  const over = [4, 6].filter((f) => state.ruleLimitExceeded[f]).map((f) => `The device refused more than it allows for IPv${f}.`);
  $('res-limit').textContent = `${counts[4]} IPv4 and ${counts[6]} IPv6 reservations. Limit: ${DEFAULT_RULE_LIMIT} of each family (the device default; the device configuration may set another). ${over.join(' ')}`.trim();
}

function reservationRowElement(row, index) {
  const n = index + 1;
  const ids = { id: `res-${row.key}-id`, ip: `res-${row.key}-ip`, hostname: `res-${row.key}-hostname` };
  const input = (field, label, extra = {}) => {
    const el = h('input', {
      id: ids[field], value: row[field], autocomplete: 'off', spellcheck: false, 'aria-label': `${label}, reservation ${n}`,
      'aria-describedby': `${ids[field]}-error`, dataset: { field }, ...extra,
      oninput: (e) => {
        row[field] = e.target.value;
        markDirty();
      },
    });
    if (row.errors[field]) el.setAttribute('aria-invalid', 'true');
    return [el, h('span', { className: 'field-error', id: `${ids[field]}-error` }, row.errors[field] ?? '')];
  };
  return h('tr', { dataset: { key: String(row.key) } },
    h('td', { dataset: { label: 'Identifier' } }, input('id', 'Identifier', { className: 'mono' })),
    h('td', { dataset: { label: 'Address' } }, input('ip', 'Address', { className: 'mono' })),
    h('td', { dataset: { label: 'Host name' } }, input('hostname', 'Host name')),
    h('td', { dataset: { label: 'Status' }, className: 'status' }, reservationStatus(row)),
    h('td', { className: 'actions' }, h('button', {
      type: 'button', 'aria-label': `Remove reservation ${n}`,
      onclick: () => {
        state.draft = state.draft.filter((r) => r !== row);
        markDirty();
        renderReservations();
      },
    }, 'Remove')));
}

function renderReservations() {
  $('res-rows').replaceChildren(...state.draft.map(reservationRowElement));
  if (state.draft.length === 0) $('res-rows').append(h('tr', {}, h('td', { colSpan: 5, className: 'muted empty' }, 'No reservations.')));
  $('res-discard').disabled = !state.draftDirty;
  renderLimit();
}

async function saveReservations() {
  setFormError($('res-error'), '');
  const rows = state.draft.filter((r) => r.id.trim() || r.ip.trim() || r.hostname.trim());
  const checked = rows.map((r) => checkReservation(r.id, r.ip, r.hostname));
  let bad = false;
  rows.forEach((r, i) => {
    r.errors = checked[i].errors;
    if (Object.keys(r.errors).length) bad = true;
    else r.id = checked[i].element.mac ?? checked[i].element.clid;
  });
  state.draft = rows;
  renderReservations();
  if (bad) {
    setFormError($('res-error'), 'Nothing was sent: correct the marked fields first.');
    document.querySelector('#res-rows [aria-invalid=true]')?.focus();
    return;
  }
  $('res-save').disabled = true;
  try {
    const sent = await call(API.reservation, 1, 'set', { reservationData: checked.map((c) => c.element) });
    if (!sent.ok) {
      if (sent.code === 6630 || sent.code === 6631) state.ruleLimitExceeded[sent.code === 6630 ? 4 : 6] = true;
      const where = locateRefusal(sent, rows);
      if (where) {
        rows[where.index].errors = { [where.field]: `Refused by the device (${sent.message}): ${where.text}.` };
        renderReservations();
        document.querySelector(`#res-rows tr[data-key="${rows[where.index].key}"] [data-field="${where.field}"]`)?.focus();
      }
      setFormError($('res-error'), `Not saved. The device refused the list: ${sent.message}.`);
      renderLimit();
      return;
    }
    state.draftDirty = false;
    state.ruleLimitExceeded = { 4: false, 6: false };
    await loadReservations();
    renderReservations();
    renderOverview();
    renderClients();
    notice(`Reservations saved (${rows.length}).`);
  } finally {
    $('res-save').disabled = false;
  }
}

function exportCsv() {
  const rows = state.draft.filter((r) => r.id.trim() || r.ip.trim()).map((r) => [r.id.trim(), r.ip.trim(), r.hostname.trim()]);
  const url = URL.createObjectURL(new Blob([toCsv(rows)], { type: 'text/csv' }));
  const link = h('a', { href: url, download: 'reservations.csv' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function importCsv(e) {
  const file = e.target.files?.[0];
  e.target.value = '';
  if (!file) return;
  setFormError($('res-error'), '');
  let records;
  try {
    records = parseCsv(await file.text());
  } catch (err) {
    setFormError($('res-error'), `Not imported: ${err.message}.`);
    return;
  }
  if (records.length && records[0].fields.map((f) => f.trim().toLowerCase()).join(',') === CSV_HEADER.join(',')) records.shift();
  const problems = [];
  const rows = [];
  for (const { line, fields } of records) {
    if (fields.length < 2 || fields.length > 3) {
      problems.push(`line ${line}: expected identifier, address and host name, found ${fields.length} field(s)`);
      continue;
    }
    const [id, ip, hostname = ''] = fields;
    const checked = checkReservation(id, ip, hostname);
    const errs = Object.values(checked.errors);
    if (errs.length) problems.push(`line ${line}: ${errs.join(' ')}`);
    else rows.push({ key: ++state.draftSeq, id: checked.element.mac ?? checked.element.clid, ip: checked.element.ip, hostname: checked.element.hostname, errors: {} });
  }
  if (problems.length) {
    setFormError($('res-error'), `Not imported; the table is unchanged. ${problems.join('; ')}.`);
    return;
  }
  state.draft = rows;
  markDirty();
  renderReservations();
  notice(`Imported ${rows.length} reservation(s) from ${file.name}. Check them, then save.`);
}

function setUpReservations() {
  $('res-add').addEventListener('click', () => {
    const row = { key: ++state.draftSeq, id: '', ip: '', hostname: '', errors: {} };
    state.draft.push(row);
    markDirty();
    renderReservations();
    document.getElementById(`res-${row.key}-id`)?.focus();
  });
  $('res-save').addEventListener('click', saveReservations);
  $('res-discard').addEventListener('click', () => {
    resetDraft();
    setFormError($('res-error'), '');
    renderReservations();
  });
  $('res-export').addEventListener('click', exportCsv);
  $('res-import').addEventListener('change', importCsv);
}

// ---------------------------------------------------------------- server settings

const V4_DEFAULTS = { enable: true, begin: '', end: '', prefix: 24, gateway: '', dns1: '', dns2: '', domain: '', lease: 86400, use_host_dns: false };
const V6_DEFAULTS = { enable: false, type: 'ra-stateless', prefix: '', begin: '::', end: '::', gateway: '', dns1: '', dns2: '', prefer_life_time: 3600, valid_life_time: 7200, use_host_dns: false };

let formSeq = 0;

/** One labelled field; `def` is [name, label, kind, options]. */
function field(prefix, def, value) {
  const [name, label, kind, options] = def;
  const id = `${prefix}-${name}`;
  if (kind === 'check') {
    return h('label', { className: 'check-field' }, h('input', { type: 'checkbox', name, id, checked: Boolean(value) }), ` ${label}`);
  }
  let control;
  if (kind === 'select') {
    control = h('select', { name, id }, options.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
  } else {
    control = h('input', {
      name, id, value: value ?? '', autocomplete: 'off', spellcheck: false, 'aria-describedby': `${id}-error`,
      inputMode: kind === 'number' ? 'numeric' : undefined,
    });
  }
  return h('div', { className: 'field' }, h('label', { for: id }, label), control, h('span', { className: 'field-error', id: `${id}-error` }));
}

const V4_FIELDS = [
  ['enable', 'Server on', 'check'], ['begin', 'First address'], ['end', 'Last address'], ['prefix', 'Prefix length', 'number'],
  ['gateway', 'Router'], ['dns1', 'DNS server'], ['dns2', 'Second DNS server (optional)'], ['domain', 'Domain'],
  ['lease', 'Lease time (seconds)', 'number'], ['use_host_dns', 'Hand out this device as DNS server', 'check'],
];
const V6_FIELDS = [
  ['enable', 'Server on', 'check'],
  ['type', 'Mode', 'select', Object.entries(V6_MODES)], ['prefix', 'Prefix'], ['begin', 'First address'], ['end', 'Last address'],
  ['gateway', 'Router'], ['dns1', 'DNS server'], ['dns2', 'Second DNS server (optional)'],
  ['prefer_life_time', 'Preferred lifetime (seconds)', 'number'], ['valid_life_time', 'Valid lifetime (seconds)', 'number'],
  ['use_host_dns', 'Hand out this device as DNS server', 'check'],
];

function readForm(form, fields) {
  const values = {};
  for (const [name, , kind] of fields) {
    const control = form.elements[name];
    values[name] = kind === 'check' ? control.checked : control.value.trim();
  }
  return values;
}

const UINT32_MAX = 4294967295;
function checkUint(text, min = 0, max = UINT32_MAX) {
  return /^\d+$/.test(text) && Number(text) >= min && Number(text) <= max;
}

/** The IPv4 settings as the API takes them, or the errors per field. */
function checkV4(v) {
  const errors = {};
  const addr = {};
  for (const name of ['begin', 'end', 'gateway', 'dns1', 'dns2']) {
    if (name === 'dns2' && (v.dns2 === '' || v.dns2 === '0.0.0.0')) continue;
    addr[name] = A.parseIPv4(v[name]);
    if (addr[name] === null) errors[name] = v[name] ? `"${v[name]}" is not an IPv4 address.` : 'Enter an IPv4 address.';
  }
  if (!checkUint(v.prefix, 1, 31)) errors.prefix = 'A prefix length from 1 to 31.';
  if (!checkUint(v.lease, 120)) errors.lease = 'At least 120 seconds.';
  if (!errors.begin && !errors.end) {
    if (addr.begin > addr.end) errors.end = 'The last address comes before the first.';
    else if (!errors.prefix && !A.sameNetwork4(addr.begin, addr.end, Number(v.prefix))) errors.end = `The range leaves the /${v.prefix} network of its first address.`;
  }
  if (!errors.gateway && !errors.begin && !errors.prefix && !A.sameNetwork4(addr.gateway, addr.begin, Number(v.prefix))) {
    errors.gateway = `The router is outside the /${v.prefix} network of the range.`;
  }
  if (/[\s,]/.test(v.domain)) errors.domain = 'A domain has no spaces or commas.';
  return { errors, value: { ...v, prefix: Number(v.prefix), lease: Number(v.lease) } };
}

/** The IPv6 settings as the API takes them, or the errors per field. */
function checkV6(v) {
  const errors = {};
  const addr = {};
  for (const name of ['prefix', 'begin', 'end', 'gateway', 'dns1', 'dns2']) {
    if (name === 'dns2' && (v.dns2 === '' || v.dns2 === '::')) continue;
    addr[name] = A.parseIPv6(v[name]);
    if (addr[name] === null) errors[name] = v[name] ? `"${v[name]}" is not an IPv6 address.` : 'Enter an IPv6 address.';
  }
  if (v.type === 'stateful' && !errors.begin && !errors.end && !errors.prefix) {
    if (addr.begin > addr.end) errors.end = 'The last address comes before the first.';
    else if (!A.sameNetwork6(addr.begin, addr.prefix)) errors.begin = 'The range must lie inside the /64 prefix.';
    else if (!A.sameNetwork6(addr.end, addr.prefix)) errors.end = 'The range must lie inside the /64 prefix.';
  }
  if (!checkUint(v.prefer_life_time)) errors.prefer_life_time = 'A number of seconds.';
  if (!checkUint(v.valid_life_time)) errors.valid_life_time = 'A number of seconds.';
  else if (!errors.prefer_life_time && Number(v.prefer_life_time) > Number(v.valid_life_time)) errors.prefer_life_time = 'Not longer than the valid lifetime.';
  return { errors, value: { ...v, prefer_life_time: Number(v.prefer_life_time), valid_life_time: Number(v.valid_life_time) } };
}

function showErrors(form, fields, errors) {
  let first = null;
  for (const [name, , kind] of fields) {
    if (kind === 'check') continue;
    const control = form.elements[name];
    setFieldError(control, errors[name]);
    if (errors[name] && !first) first = control;
  }
  first?.focus();
  return first !== null;
}

function familyForm(s, family) {
  const fields = family === 4 ? V4_FIELDS : V6_FIELDS;
  const current = { ...(family === 4 ? V4_DEFAULTS : V6_DEFAULTS), ...(family === 4 ? s.ipv4 : s.ipv6) };
  const prefix = `f${++formSeq}`;
  const errorBox = h('div', { className: 'form-error', role: 'alert', hidden: true });
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `IPv${family} server of ${s.ifname}` },
    h('h4', {}, `IPv${family}`),
    h('div', { className: 'grid' }, fields.map((def) => field(prefix, def, current[def[0]]))),
    errorBox,
    h('div', { className: 'actions' },
      h('button', { type: 'submit', className: 'primary' }, `Save IPv${family}`),
      h('button', { type: 'button', dataset: { action: 'off' } }, `Switch IPv${family} off`)));
  const save = async (enable) => {
    setFormError(errorBox, '');
    const values = readForm(form, fields);
    if (enable !== undefined) values.enable = enable;
    const checked = family === 4 ? checkV4(values) : checkV6(values);
    if (showErrors(form, fields, checked.errors)) {
      setFormError(errorBox, 'Nothing was sent: correct the marked fields first.');
      return;
    }
    const params = { ifname: s.ifname, [family === 4 ? 'ipv4' : 'ipv6']: checked.value };
    const done = await call(API.server, 1, 'set', params);
    if (!done.ok) {
      setFormError(errorBox, `Not saved. Refused by the device: ${done.message}`);
      return;
    }
    if (enable !== undefined) form.elements.enable.checked = enable;
    notice(`IPv${family} settings of ${s.ifname} saved${enable === false ? '; the server is off' : ''}.`);
    await loadServers();
    renderOverview();
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    save(undefined);
  });
  form.querySelector('[data-action=off]').addEventListener('click', () => save(false));
  return form;
}

function wpadForm(s) {
  const w = state.wpad.get(s.ifname) ?? { enable: false, url: '' };
  const prefix = `f${++formSeq}`;
  const errorBox = h('div', { className: 'form-error', role: 'alert', hidden: true });
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `WPAD of ${s.ifname}` },
    h('h4', {}, 'Proxy auto-discovery (WPAD)'),
    h('div', { className: 'grid' },
      field(prefix, ['enable', 'Hand out the WPAD URL', 'check'], w.enable),
      field(prefix, ['url', 'WPAD URL'], w.url)),
    errorBox,
    h('div', { className: 'actions' }, h('button', { type: 'submit' }, 'Save WPAD')));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    setFormError(errorBox, '');
    const enable = form.elements.enable.checked;
    const url = form.elements.url.value.trim();
    let err = '';
    if (enable && !/^https?:\/\/[^\s,]+$/i.test(url)) err = 'An http:// or https:// URL without spaces or commas.';
    if (showErrors(form, [['url']], { url: err })) return;
    const done = await call(API.wpad, 1, 'set', { ifname: s.ifname, enable, url });
    if (!done.ok) {
      setFormError(errorBox, `Not saved. Refused by the device: ${done.message}`);
      return;
    }
    notice(`WPAD of ${s.ifname} saved.`);
    await loadServers();
    renderOverview();
  });
  return form;
}

function serverPanel(s) {
  const remove = h('button', { type: 'button', className: 'danger' }, `Delete the configuration of ${s.ifname}`);
  remove.addEventListener('click', async () => {
    if (!confirm(`Delete the DHCP server configuration of ${s.ifname} (IPv4 and IPv6)?`)) return;
    const done = await call(API.server, 1, 'delete', { ifname: s.ifname });
    if (!done.ok) {
      notice(`The configuration of ${s.ifname} was not deleted: ${done.message}`, 'error');
      return;
    }
    notice(`The configuration of ${s.ifname} was deleted.`);
    await loadServers();
    renderSettings();
    renderOverview();
  });
  return h('section', { className: 'panel', 'aria-label': `Server on ${s.ifname}`, dataset: { ifname: s.ifname } },
    h('h3', {}, `Interface ${s.ifname}`), familyForm(s, 4), familyForm(s, 6), wpadForm(s), h('div', { className: 'actions' }, remove));
}

function renderSettings() {
  $('server-forms').replaceChildren(...state.servers.map(serverPanel));
}

function setUpSettings() {
  $('add-if-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('add-ifname');
    const name = input.value.trim();
    let err = '';
    if (!/^[A-Za-z0-9_.:-]{1,15}$/.test(name)) err = 'An interface name of 1 to 15 letters, digits, ".", "-", "_" or ":".';
    else if (state.servers.some((s) => s.ifname === name)) err = `${name} is already configured.`;
    setFieldError(input, err);
    if (err) {
      input.focus();
      return;
    }
    const panel = serverPanel({ ifname: name });
    $('server-forms').append(panel);
    input.value = '';
    panel.querySelector('input[name=begin]')?.focus();
  });

  const fields = ['hostname', 'clientID', 'classID', 'option'];
  const apis = { hostname: API.hostname, clientID: API.clientId, classID: API.classId, option: API.option };
  const loaded = {};
  const ifInput = $('dc-ifname');
  const checkIf = () => {
    const err = ifInput.value.trim() ? '' : 'Enter the interface name.';
    setFieldError(ifInput, err);
    return !err;
  };
  $('dc-load').addEventListener('click', async () => {
    if (!checkIf()) return;
    const ifname = ifInput.value.trim();
    const got = await Promise.all(fields.map((f) => call(apis[f], 1, 'get', { ifname })));
    fields.forEach((f, i) => {
      const input = $(`dc-${f}`);
      setFieldError(input, got[i].ok ? '' : `Could not read it: ${got[i].message}`);
      if (got[i].ok) input.value = loaded[f] = got[i].data?.[f] ?? '';
    });
  });
  $('client-settings').addEventListener('submit', async (e) => {
    e.preventDefault();
    setFormError($('dc-error'), '');
    if (!checkIf()) return;
    const ifname = ifInput.value.trim();
    const host = $('dc-hostname');
    if (host.value.trim() && !A.isHostName(host.value.trim())) {
      setFieldError(host, 'Use letters, digits and "-", in labels joined by ".".');
      host.focus();
      return;
    }
    let failed = 0;
    let saved = 0;
    for (const f of fields) {
      const input = $(`dc-${f}`);
      const value = input.value.trim();
      if (loaded[f] === value) continue;
      const done = await call(apis[f], 1, 'set', { ifname, [f]: value });
      setFieldError(input, done.ok ? '' : `Not saved. Refused by the device: ${done.message}`);
      if (done.ok) {
        loaded[f] = value;
        saved++;
      } else {
        failed++;
      }
    }
    if (failed) setFormError($('dc-error'), `${failed} setting(s) were not saved; see the marked fields.`);
    else notice(saved ? `DHCP client settings of ${ifname} saved.` : 'Nothing changed.');
  });
}

// ---------------------------------------------------------------- token prompt

function askToken(again) {
  const dialog = $('token-dialog');
  $('token-hint').textContent = again
    ? 'The device did not accept that token. Enter it again; it is kept for this tab only.'
    : 'The device asks for its access token. It is kept for this tab only.';
  $('token-input').value = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const value = $('token-input').value.trim();
      resolve(dialog.returnValue === 'ok' && value ? value : null);
    }, { once: true });
    dialog.showModal();
  });
}

// ---------------------------------------------------------------- start

let timer = 0;
function schedule() {
  clearInterval(timer);
  const on = $('auto-refresh').checked;
  $('refresh-state').dataset.paused = String(!on);
  if (!on) {
    $('refresh-state').textContent = 'Auto-refresh paused';
    return;
  }
  timer = setInterval(() => {
    if (!document.hidden) refresh(false);
  }, REFRESH_MS);
}

setTokenPrompt(askToken);
setUpTabs();
setUpClients();
setUpReserveDialog();
setUpReservations();
setUpSettings();
$('auto-refresh').addEventListener('change', schedule);
$('refresh-now').addEventListener('click', () => refresh(true).then(() => notice('Refreshed.')));
setInterval(tickCountdowns, 1000);
window.addEventListener('beforeunload', (e) => {
  if (state.draftDirty) e.preventDefault();
});
refresh(true).then(() => {
  document.body.dataset.ready = 'true';
  schedule();
});
