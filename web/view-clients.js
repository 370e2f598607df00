// Clients: the lease list with search, filters, sort and paging. Only the shown page is built
// as rows; the rows arrive sorted (state.js), filtering keeps that order, and lookups of a
// client's reservation are keyed, so each keystroke or click works through 50,000 clients in
// a few milliseconds. The selection is always of shown clients.
import * as A from './addr.js';
import { $, busy, confirmAction, count, h, notice, on, onAction, plural, problem, resolve } from './dom.js';
import { blockActions, blockControl } from './blocked.js';
import { API, call } from './api.js';
import { idNormOf, keyOf, searchText, sortRows } from './clientrows.js';
import { loadClients, loadReservations, loadServers, reservationOf, state } from './state.js';
import { loadState } from './view-overview.js';
import { openReserve } from './view-reserve.js';
import { facts, factsOf } from './facts.js';
import { openDevice, vendorText } from './view-device.js';
import { download, toCsv } from './csv.js';

export const PAGE_SIZE = 100;

const view = {
  search: '',
  ifFilter: '',
  famFilter: '',
  kindFilter: '',
  presenceFilter: '',
  vendorFilter: '',
  page: 0,
  selected: new Set(),
  filtered: { key: '', list: [] },
  shownSignature: '',
};

export function load() {
  return Promise.all([loadClients(), loadReservations(), loadServers()]);
}

/** The client's manufacturer as the Device column shows it ("" when the host keeps no facts). */
const vendorOf = (c) => vendorText(factsOf(c));

function matcher(q) {
  if (!q) return null;
  const lower = q.toLowerCase();
  // An identifier typed with any separator or none: compare the hexadecimal digits alone.
  const idLike = /^[0-9a-f:\-.\s]+$/i.test(q) && (!q.includes('.') || /^[0-9a-f]{4}(\.[0-9a-f]{4})+$/i.test(q));
  const digits = idLike ? A.normalizeId(q) : '';
  return (c) => searchText(c).includes(lower) || (digits.length >= 2 && idNormOf(c).includes(digits)) ||
    vendorOf(c).toLowerCase().includes(lower);
}

/** The clients that pass the search and filters, in the list's order; kept until either changes. */
function shownClients() {
  const set = state.clients;
  const key = [set.version, set.sort.col, set.sort.dir, view.search, view.ifFilter, view.famFilter, view.kindFilter, view.presenceFilter, view.vendorFilter, state.reservations.version, facts.version].join('\u0000');
  if (view.filtered.key === key) return view.filtered.list;
  const match = matcher(view.search.trim());
  const fam = view.famFilter ? Number(view.famFilter) : 0;
  const kind = view.kindFilter;
  const byId = state.reservations.byId;
  const list = set.rows.filter((c) => (!view.ifFilter || c.ifname === view.ifFilter) &&
    (!fam || c.family === fam) &&
    (!kind || (kind === 'reserved') === byId.has(c.idKey)) &&
    (!view.presenceFilter || presenceOf(factsOf(c))?.kind === view.presenceFilter) &&
    (!view.vendorFilter || vendorOf(c) === view.vendorFilter) &&
    (!match || match(c)));
  view.filtered = { key, list };
  // The selection keeps only clients that are still shown.
  if (view.selected.size) {
    const shown = new Set(list.map(keyOf));
    for (const k of view.selected) if (!shown.has(k)) view.selected.delete(k);
  }
  return list;
}

const timeLeftText = (c, now = Date.now()) => A.formatTimeLeft((c.deadline - now) / 1000);

function timeLeftCell(c) {
  if (c.expireKind === 'left') return h('span', { className: 'countdown', dataset: { deadline: String(c.deadline) } }, timeLeftText(c));
  return h('span', { className: `word ${c.expireKind}` }, c.expireKind === 'unknown' ? '—' : c.expireKind);
}

/** Brings the shown times left up to date. */
export function tick() {
  if ($('view-clients').hidden) return;
  const now = Date.now();
  for (const span of $('client-rows').querySelectorAll('.countdown')) {
    const text = A.formatTimeLeft((Number(span.dataset.deadline) - now) / 1000);
    if (span.textContent !== text) span.textContent = text;
  }
}

// What the host knows of the client: whether it is on the link, its maker, since when.
function presenceOf(f) {
  if (!f) return null;
  if (f.presence === 'online') return { kind: 'online', text: 'Online' };
  if (f.presence === 'idle') {
    const ago = f.confirmed_ago === null || f.confirmed_ago === undefined ? '' : ` ${A.formatAgo(f.confirmed_ago * 1000)}`;
    return { kind: 'idle', text: `Last confirmed${ago || ' a while ago'}` };
  }
  return { kind: 'offline', text: 'Offline' };
}

function deviceCell(c, f) {
  if (!f) return facts.status === 'ready' ? h('span', { className: 'muted' }, '—') : null;
  const now = Date.now();
  const since = [];
  if (f.first_seen) since.push(`first seen ${A.formatAgo(now - f.first_seen * 1000)}`);
  if (f.address_since && f.presence !== 'offline') since.push(`connected for ${A.formatSpan(now - f.address_since * 1000)}`);
  return h('div', {},
    h('span', { className: f.private_address ? 'muted' : '' }, vendorText(f)), ' ',
    h('button', { type: 'button', className: 'link', dataset: { action: 'history', role: 'history' }, 'aria-label': `History of ${c.hostname || c.clid}` }, 'History'),
    since.length ? h('span', { className: 'small muted block' }, since.join(' · ')) : null);
}

function rowElement(c) {
  const f = factsOf(c);
  const presence = presenceOf(f);
  const reservation = reservationOf(c);
  const label = c.hostname || c.ip;
  const reserveCell = reservation
    ? [h('span', { className: 'badge on' }, 'Reserved'),
      A.compareAddresses(reservation.ip, c.ip) !== 0 ? h('span', { className: 'small' }, ` ${reservation.ip} at renewal`) : null,
      h('button', { type: 'button', dataset: { action: 'edit', role: 'edit' }, 'aria-label': `Edit reservation of ${label}` }, 'Edit reservation')]
    : [h('button', { type: 'button', dataset: { action: 'reserve', role: 'reserve' }, 'aria-label': `Reserve ${c.ip} for ${label}` }, 'Reserve')];
  if (c.family === 4) reserveCell.push(blockControl(c.clid, c.hostname));
  return h('tr', { dataset: { key: keyOf(c) } },
    h('td', { className: 'check' }, h('input', {
      type: 'checkbox', checked: view.selected.has(keyOf(c)), dataset: { action: 'select', role: 'select' }, 'aria-label': `Select ${c.ip}`,
    })),
    h('td', { dataset: { label: 'Interface' } }, c.ifname || '—'),
    // One child per cell: on a phone each cell is a grid of its label and its content.
    h('td', { dataset: { label: 'Address' }, className: 'mono' }, h('span', {},
      presence ? h('span', { className: `dot ${presence.kind}`, role: 'img', 'aria-label': presence.text, title: presence.text }) : null,
      c.ip)),
    h('td', { dataset: { label: 'Identifier' }, className: 'mono wrap' }, c.clid),
    h('td', { dataset: { label: 'Host name' } }, c.hostname || h('span', { className: 'muted' }, '—')),
    h('td', { dataset: { label: 'Device' }, className: 'device' }, deviceCell(c, f)),
    h('td', { dataset: { label: 'Time left' } }, timeLeftCell(c)),
    h('td', { dataset: { label: 'Reservation' }, className: 'actions' }, reserveCell));
}

function updateSelectionControls() {
  const n = view.selected.size;
  const remove = $('client-remove');
  if (remove.dataset.busy !== 'true') {
    remove.disabled = n === 0;
    remove.textContent = n ? `Remove ${count(n)} selected lease${n === 1 ? '' : 's'}` : 'Remove selected leases';
  }
  const boxes = [...$('client-rows').querySelectorAll('input[data-role=select]')];
  const all = $('client-select-all');
  all.checked = boxes.length > 0 && boxes.every((b) => b.checked);
  all.indeterminate = !all.checked && boxes.some((b) => b.checked);
}

function renderInterfaceFilter() {
  const select = $('client-if');
  const names = [...new Set([...state.servers.list.map((s) => s.ifname), ...state.clients.rows.map((c) => c.ifname).filter(Boolean)])].sort();
  const current = [...select.options].slice(1).map((o) => o.value);
  if (current.join('\n') === names.join('\n')) return;
  select.replaceChildren(h('option', { value: '' }, 'All'), ...names.map((n) => h('option', { value: n }, n)));
  select.value = names.includes(view.ifFilter) ? view.ifFilter : '';
}

let ifNamesVersion = -1;

/** The manufacturers of the listed clients, to pick one. */
function renderVendorFilter() {
  const select = $('client-vendor');
  const names = [...new Set(state.clients.rows.map(vendorOf).filter(Boolean))].sort((a, b) => a.localeCompare(b));
  const current = [...select.options].slice(1).map((o) => o.value);
  if (current.join('\n') === names.join('\n')) return;
  select.replaceChildren(h('option', { value: '' }, 'All'), ...names.map((n) => h('option', { value: n }, n)));
  select.value = names.includes(view.vendorFilter) ? view.vendorFilter : '';
  select.disabled = names.length === 0;
  $('client-presence').disabled = facts.status !== 'ready';
}

let vendorsVersion = '';

export function render() {
  const set = state.clients;
  const tbody = $('client-rows');
  const waiting = loadState(set, 'the client list', 'retry-clients');
  $('client-table').setAttribute('aria-busy', String(set.status === 'loading'));
  if (waiting) {
    tbody.replaceChildren(h('tr', {}, h('td', { colSpan: 8, className: 'empty' }, waiting)));
    view.shownSignature = '';
    $('client-count').textContent = '';
    $('client-pager').hidden = true;
    updateSelectionControls();
    return;
  }
  if (ifNamesVersion !== set.version) {
    ifNamesVersion = set.version;
    renderInterfaceFilter();
  }
  if (vendorsVersion !== `${set.version}|${facts.version}`) {
    vendorsVersion = `${set.version}|${facts.version}`;
    renderVendorFilter();
  }
  const list = shownClients();
  const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
  view.page = Math.max(0, Math.min(view.page, pages - 1));
  const start = view.page * PAGE_SIZE;
  const slice = list.slice(start, start + PAGE_SIZE);

  // A refresh rebuilds the rows; the control that had the focus gets it back.
  const active = document.activeElement;
  const focusKey = tbody.contains(active) ? { key: active.closest('tr')?.dataset.key, role: active.dataset.role } : null;
  // A refresh that changed nothing on the shown page leaves its rows alone (the time left
  // is kept current by tick()).
  const signature = slice.map((c) => {
    const r = reservationOf(c);
    const f = factsOf(c);
    const known = f ? `${f.presence}\u0001${f.confirmed_ago}\u0001${f.vendor}\u0001${f.first_seen}` : '';
    return `${keyOf(c)}\u0001${c.hostname}\u0001${c.ifname}\u0001${c.expireKind}\u0001${view.selected.has(keyOf(c))}\u0001${r ? r.ip : ''}\u0001${known}`;
  }).join('\u0002');
  if (signature !== view.shownSignature || slice.length === 0) {
    tbody.replaceChildren(...slice.map(rowElement));
  } else {
    [...tbody.rows].forEach((tr, i) => {
      const span = tr.querySelector('.countdown');
      if (span) span.dataset.deadline = String(slice[i].deadline);
    });
    tick();
  }
  view.shownSignature = signature;
  if (slice.length === 0) {
    tbody.append(h('tr', {}, h('td', { colSpan: 8, className: 'muted empty' }, set.rows.length ? 'No client matches the search and filters.' : 'No clients.')));
  }
  if (focusKey?.key) {
    const row = [...tbody.rows].find((r) => r.dataset.key === focusKey.key);
    row?.querySelector(`[data-role="${focusKey.role}"]`)?.focus({ preventScroll: true });
  }
  $('client-count').textContent = set.partial
    ? `Loading the client list… ${count(set.partial.received)} of ${count(set.partial.total)}`
    : list.length === set.rows.length
    ? plural(list.length, 'client')
    : `${count(list.length)} of ${plural(set.rows.length, 'client')} match`;
  $('client-pager').hidden = false;
  $('client-page').textContent = list.length ? `${count(start + 1)}–${count(start + slice.length)} of ${count(list.length)}` : '';
  const pageInput = $('client-page-number');
  pageInput.max = String(pages);
  if (document.activeElement !== pageInput) pageInput.value = String(view.page + 1);
  $('client-pages').textContent = `of ${count(pages)}`;
  $('client-first').disabled = $('client-prev').disabled = view.page === 0;
  $('client-next').disabled = $('client-last').disabled = view.page >= pages - 1;
  for (const th of document.querySelectorAll('#client-table th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === set.sort.col ? (set.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
  updateSelectionControls();
}

// ---------------------------------------------------------------- handlers

function filtersChanged() {
  view.page = 0;
  render();
}

function onSearch(e) {
  view.search = e.target.value;
  filtersChanged();
}

function onFilter(e) {
  const name = { 'client-if': 'ifFilter', 'client-family': 'famFilter', 'client-kind': 'kindFilter', 'client-presence': 'presenceFilter', 'client-vendor': 'vendorFilter' }[e.target.id];
  view[name] = e.target.value;
  filtersChanged();
}

function onSort(e) {
  const col = e.target.closest('th').dataset.sort;
  const set = state.clients;
  set.sort = { col, dir: set.sort.col === col ? -set.sort.dir : 1 };
  sortRows(set.rows, set.sort.col, set.sort.dir, set.ranks);
  render();
}

function goToPage(n) {
  view.page = n;
  render();
}

function onPageNumber(e) {
  const n = Number(e.target.value);
  if (Number.isInteger(n) && n >= 1) goToPage(n - 1);
}

function onSelect(box) {
  const key = box.closest('tr').dataset.key;
  if (box.checked) view.selected.add(key);
  else view.selected.delete(key);
  updateSelectionControls();
}

function onSelectAll(e) {
  for (const box of $('client-rows').querySelectorAll('input[data-role=select]')) {
    box.checked = e.target.checked;
    const key = box.closest('tr').dataset.key;
    if (e.target.checked) view.selected.add(key);
    else view.selected.delete(key);
  }
  updateSelectionControls();
}

const clientOf = (el) => {
  const key = el.closest('tr').dataset.key;
  return state.clients.rows.find((c) => keyOf(c) === key);
};

function onHistory(button) {
  const client = clientOf(button);
  if (client) openDevice(client.clid, button);
}

function onReserve(button) {
  const client = clientOf(button);
  if (client) openReserve(client, reservationOf(client) ?? null, button);
}

const nameOf = (c) => `${c.hostname || c.clid} (${c.ip})`;

/** The shown clients chosen for removal, split into those the device can remove and the rest. */
function removalOf() {
  const shown = shownClients();
  const chosen = view.selected.size ? shown.filter((c) => view.selected.has(keyOf(c))) : [];
  const ipv4 = chosen.filter((c) => c.family === 4 && A.isHardwareId(c.clid));
  const ipv6 = chosen.filter((c) => c.family === 6 && A.isClientId(c.clid));
  return { ipv4, ipv6, removable: [...ipv4, ...ipv6], skipped: chosen.length - ipv4.length - ipv6.length };
}

async function removeLeases({ ipv4, ipv6, removable }) {
  const params = {};
  if (ipv4.length) params.ipv4 = ipv4.map((c) => c.clid);
  if (ipv6.length) params.ipv6 = ipv6.map((c) => c.clid);
  const done = await call(API.clients, 1, 'delete_devices', params);
  if (!done.ok) {
    // The device may have removed them and failed after (its restart): what it holds now
    // is read again, and its own words say which.
    problem('remove', `The device did not confirm the removal: ${done.message}.`);
    await loadClients();
    render();
    return;
  }
  resolve('remove');
  view.selected.clear();
  notice(removable.length === 1 ? `Removed the lease of ${nameOf(removable[0])}.` : `Removed the leases of ${plural(removable.length, 'client')}.`);
  await loadClients();
  render();
  $('client-select-all').focus();
}

// The button says "Removing…" once the person has confirmed, not while the dialog asks.
async function onRemove(e) {
  const button = e.currentTarget;
  if (button.dataset.busy === 'true') return;
  const removal = removalOf();
  if (!removal.removable.length) {
    problem('remove', 'None of the selected clients has an identifier the device can remove.');
    return;
  }
  const { removable, skipped } = removal;
  const confirmed = await confirmAction({
    title: `Remove ${plural(removable.length, 'lease')}?`,
    text: `These clients lose their lease${skipped ? `; ${plural(skipped, 'selected client')} without an identifier the device can remove stay` : ''}. A device that asks again gets a new lease and comes back: to keep it off, block it instead.`,
    items: removable.map(nameOf),
    action: `Remove ${plural(removable.length, 'lease')}`,
  });
  if (!confirmed) return;
  busy(button, 'Removing…', () => removeLeases(removal)).then(updateSelectionControls);
}

const CLIENT_CSV_HEADER = ['interface', 'address', 'identifier', 'hostname', 'manufacturer', 'presence', 'time_left', 'reservation'];

/** The clients the search and filters show (all pages) as a CSV file. */
function exportShown() {
  const now = Date.now();
  const rows = shownClients().map((c) => [
    c.ifname, c.ip, c.clid, c.hostname, vendorOf(c), presenceOf(factsOf(c))?.kind ?? '',
    c.expireKind === 'left' ? timeLeftText(c, now) : c.expireKind, reservationOf(c)?.ip ?? '']);
  download('clients.csv', toCsv(rows, CLIENT_CSV_HEADER));
}

/** After the reserve dialog saved: the row of the client gets the focus back. */
export function focusClient(client) {
  const row = [...$('client-rows').rows].find((r) => r.dataset.key === keyOf(client));
  const target = row?.querySelector('[data-action=edit], [data-action=reserve]') ?? $('client-search');
  target.focus();
}

export function setUp() {
  on($('client-search'), 'input', onSearch);
  for (const id of ['client-if', 'client-family', 'client-kind', 'client-presence', 'client-vendor']) on($(id), 'change', onFilter);
  on($('client-export'), 'click', exportShown);
  for (const button of document.querySelectorAll('#client-table th[data-sort] button')) on(button, 'click', onSort);
  on($('client-select-all'), 'change', onSelectAll);
  on($('client-remove'), 'click', onRemove);
  on($('client-first'), 'click', () => goToPage(0));
  on($('client-prev'), 'click', () => goToPage(view.page - 1));
  on($('client-next'), 'click', () => goToPage(view.page + 1));
  on($('client-last'), 'click', () => goToPage(Number.MAX_SAFE_INTEGER));
  on($('client-page-number'), 'change', onPageNumber);
  const rows = $('client-rows');
  onAction(rows, { reserve: onReserve, edit: onReserve, history: onHistory, ...blockActions });
  onAction(rows, { select: onSelect }, 'change');
}
