// Reservations: the stored list as an editable table, saved as a whole ("set" replaces the
// list). The table follows the device while it has no edits; a save is sent on condition that
// the stored list is still the one the edits started from, and when it is not the person sees
// what changed on both sides and keeps theirs, takes the device's or merges the two. Nothing
// can be saved before the list was read.
import * as A from './addr.js';
import { $, busy, count, h, notice, on, onAction, resolve, setFormError } from './dom.js';
import { API, call } from './api.js';
import { CSV_HEADER, parseCsv, toCsv } from './csv.js';
import { checkReservation } from './checks.js';
import { fetchReservations, lastSeenOf, liveLeaseOf, loadClients, loadReservations, loadServers, state } from './state.js';
import { loadState } from './view-overview.js';
import { blockActions, blockControl } from './blocked.js';

const DEFAULT_RULE_LIMIT = 500;
const EMPTY_ID = 'res-empty';

const view = {
  draft: [],
  seq: 0,
  // What the draft was made from: the stored rows, their tag and the state's version.
  base: [],
  baseEtag: null,
  baseVersion: -1,
  dirty: false,
  search: '',
  sort: { col: '', dir: 1 },
  limitRefused: { 4: false, 6: false },
  conflict: null,
};

export function load() {
  return Promise.all([loadReservations(), loadClients(), loadServers()]);
}

const plain = (r) => ({ id: r.id.trim(), ip: r.ip.trim(), hostname: r.hostname.trim() });
const textOf = (rows) => JSON.stringify(rows.map(plain).filter((r) => r.id || r.ip || r.hostname));
const rowKey = (r) => `${A.addressKey(r.ip.trim())?.family ?? 0}|${A.normalizeId(r.id)}`;

function draftRow(r) {
  return { key: ++view.seq, id: r.id, ip: r.ip, hostname: r.hostname, origin: r, errors: {}, warnings: {} };
}

function resetDraft(rows = state.reservations.rows) {
  view.base = rows;
  view.baseEtag = state.reservations.etag;
  view.baseVersion = state.reservations.version;
  view.draft = rows.map(draftRow);
  view.dirty = false;
  view.conflict = null;
}

export const hasEdits = () => view.dirty;

function updateDirty() {
  view.dirty = textOf(view.draft) !== textOf(view.base);
  renderControls();
}

function renderControls() {
  const ready = state.reservations.status === 'ready';
  const saving = $('res-save').dataset.busy === 'true';
  if (!saving) $('res-save').disabled = !ready || !view.dirty || Boolean(view.conflict);
  $('res-discard').disabled = !view.dirty || saving;
  for (const id of ['res-add', 'res-export', 'res-import', 'res-search']) $(id).disabled = !ready;
  $('res-import-label').classList.toggle('disabled', !ready);
  $('res-edits').textContent = view.dirty ? 'Unsaved changes.' : '';
  renderLimit();
}

function renderLimit() {
  if (state.reservations.status !== 'ready') {
    $('res-limit').textContent = '';
    return;
  }
  const counts = { 4: 0, 6: 0 };
  for (const r of view.draft) {
    const k = A.addressKey(r.ip.trim());
    if (k) counts[k.family]++;
  }
  const over = [4, 6].filter((f) => view.limitRefused[f]).map((f) => `The device refused more than it allows for IPv${f}.`);
  $('res-limit').textContent = `${count(counts[4])} IPv4 and ${count(counts[6])} IPv6 reservations. Limit: ${DEFAULT_RULE_LIMIT} of each family (the device default; the device configuration may set another). ${over.join(' ')}`.trim();
}

/** What the table shows of a reservation: in use, last seen, and why it may never match. */
function statusOf(row) {
  const key = A.addressKey(row.ip.trim());
  if (!row.id.trim() || !key) return [];
  const parts = [];
  const lease = liveLeaseOf(key.family, row.id.trim());
  if (lease) {
    parts.push(h('span', { className: 'badge on' }, 'In use'));
    if (A.compareAddresses(lease.ip, row.ip.trim()) !== 0) parts.push(h('span', { className: 'small' }, ` now at ${lease.ip}`));
  } else {
    const seen = lastSeenOf(row.id.trim());
    parts.push(h('span', { className: 'muted small' }, seen ? `Last seen ${A.formatAgo(Date.now() - seen)}` : 'Not seen'));
  }
  const stored = checkReservation(row.id, row.ip, row.hostname, { full: true });
  const why = stored.errors.ip && /outside every configured|No IPv\d subnet/.test(stored.errors.ip) ? stored.errors.ip : stored.errors.id;
  if (why && row.origin && plain(row.origin).ip === row.ip.trim()) parts.push(h('span', { className: 'warning small' }, why));
  return parts;
}

function field(row, name, label, n) {
  const id = `res-${row.key}-${name}`;
  const el = h('input', {
    id, value: row[name], autocomplete: 'off', spellcheck: false, 'aria-label': `${label}, reservation ${n}`,
    'aria-describedby': `${id}-error ${id}-warning`, dataset: { field: name }, className: name === 'hostname' ? '' : 'mono',
  });
  if (row.errors[name]) el.setAttribute('aria-invalid', 'true');
  return [el,
    h('span', { className: 'field-error', id: `${id}-error` }, row.errors[name] ?? ''),
    h('span', { className: 'field-warning', id: `${id}-warning` }, row.errors[name] ? '' : row.warnings[name] ?? '')];
}

function rowElement(row, index) {
  const n = index + 1;
  return h('tr', { dataset: { key: String(row.key) } },
    h('td', { dataset: { label: 'Identifier' }, className: 'id' }, field(row, 'id', 'Identifier', n)),
    h('td', { dataset: { label: 'Address' } }, field(row, 'ip', 'Address', n)),
    h('td', { dataset: { label: 'Host name' } }, field(row, 'hostname', 'Host name', n)),
    h('td', { dataset: { label: 'Status' }, className: 'status' }, statusOf(row)),
    h('td', { className: 'actions' }, h('button', { type: 'button', dataset: { action: 'remove' }, 'aria-label': `Remove reservation ${n}` }, 'Remove'),
      blockControl(row.id, row.hostname)));
}

const sortKeys = {
  id: (r) => A.normalizeId(r.id),
  ip: (r) => A.addressSortKey(r.ip.trim()),
  hostname: (r) => r.hostname.trim().toLowerCase(),
};

/** The draft as shown: the search applied, sorted when a column was chosen, new rows last. */
function shownRows() {
  const q = view.search.trim().toLowerCase();
  const digits = A.normalizeId(q);
  let rows = view.draft.filter((r) => !q || !r.origin || r.id.toLowerCase().includes(q) || r.ip.toLowerCase().includes(q) ||
    r.hostname.toLowerCase().includes(q) || (digits.length >= 2 && A.normalizeId(r.id).includes(digits)));
  if (view.sort.col) {
    const key = sortKeys[view.sort.col];
    const keyed = rows.filter((r) => r.origin).map((r) => [key(r), r]);
    keyed.sort((a, b) => view.sort.dir * (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    rows = [...keyed.map(([, r]) => r), ...rows.filter((r) => !r.origin)];
  }
  return rows;
}

function emptyRow() {
  const text = view.draft.length ? 'No reservation matches the search.' : 'No reservations.';
  return h('tr', { id: EMPTY_ID }, h('td', { colSpan: 5, className: 'muted empty' }, text));
}

function renderRows() {
  const rows = shownRows();
  const tbody = $('res-rows');
  const active = document.activeElement;
  const focus = tbody.contains(active) ? { key: active.closest('tr')?.dataset.key, field: active.dataset.field, action: active.dataset.action } : null;
  tbody.replaceChildren(...rows.map((r) => rowElement(r, view.draft.indexOf(r))));
  if (rows.length === 0) tbody.append(emptyRow());
  if (focus?.key) {
    const sel = focus.field ? `[data-field="${focus.field}"]` : `[data-action="${focus.action}"]`;
    tbody.querySelector(`tr[data-key="${focus.key}"] ${sel}`)?.focus({ preventScroll: true });
  }
  for (const th of document.querySelectorAll('#res-table th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === view.sort.col ? (view.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
}

function renderConflict() {
  const box = $('res-conflict');
  const c = view.conflict;
  box.hidden = !c;
  if (!c) return;
  const list = (title, changes) => h('div', {}, h('h4', {}, title), changes.length
    ? h('ul', {}, changes.map((t) => h('li', {}, t)))
    : h('p', { className: 'muted' }, 'Nothing.'));
  $('res-conflict-lists').replaceChildren(list('Changed on the device since you started', c.theirs), list('Your changes', c.mine));
}

/** Brings the status cells up to date after a refresh, without touching what is typed. */
function renderStatus() {
  for (const row of view.draft) {
    const cell = document.querySelector(`#res-rows tr[data-key="${row.key}"] .status`);
    if (cell) cell.replaceChildren(...statusOf(row));
  }
}

let statusVersion = '';

export function render() {
  const set = state.reservations;
  const waiting = loadState(set, 'the reservations', 'retry-reservations');
  $('res-state').replaceChildren(...(waiting ? [waiting] : []));
  $('res-table-wrap').hidden = Boolean(waiting);
  $('res-table').setAttribute('aria-busy', String(set.status === 'loading'));
  if (waiting) {
    renderControls();
    return;
  }
  // Without edits the table shows what the device holds now.
  if (!view.dirty && !view.conflict && view.baseVersion !== set.version) {
    resetDraft();
    renderRows();
  } else if (!$('res-rows').rows.length) {
    renderRows();
  } else {
    const now = `${state.clients.version}|${set.version}|${state.servers.version}`;
    if (now !== statusVersion) renderStatus();
    statusVersion = now;
  }
  renderConflict();
  renderControls();
}

// ---------------------------------------------------------------- saving

function changes(from, to) {
  const before = new Map(from.map((r) => [rowKey(r), plain(r)]));
  const after = new Map(to.map((r) => [rowKey(r), plain(r)]));
  const out = [];
  const name = (r) => `${r.id} → ${r.ip}${r.hostname ? ` (${r.hostname})` : ''}`;
  for (const [k, r] of after) {
    const was = before.get(k);
    if (!was) out.push({ kind: 'added', key: k, row: r, text: `Added ${name(r)}` });
    else if (JSON.stringify(was) !== JSON.stringify(r)) out.push({ kind: 'changed', key: k, row: r, text: `Changed ${name(was)} to ${r.ip}${r.hostname ? ` (${r.hostname})` : ''}` });
  }
  for (const [k, r] of before) if (!after.has(k)) out.push({ kind: 'removed', key: k, row: r, text: `Removed ${name(r)}` });
  return out;
}

function showConflict(current) {
  const mine = changes(view.base, view.draft);
  const theirs = changes(view.base, current.rows);
  view.conflict = { current, mine: mine.map((c) => c.text), theirs: theirs.map((c) => c.text), myChanges: mine };
  renderConflict();
  renderControls();
  $('res-conflict-title').focus();
}

/** The draft's rows checked against each other; false (with the errors shown) when any is bad. */
function checkDraft(rows) {
  let bad = false;
  const checked = rows.map((r) => {
    const others = rows.filter((o) => o !== r);
    const unchanged = r.origin && textOf([r]) === textOf([r.origin]);
    const c = checkReservation(r.id, r.ip, r.hostname, { others, full: !unchanged });
    r.errors = c.errors;
    r.warnings = c.warnings;
    if (Object.keys(c.errors).length) bad = true;
    return c;
  });
  return bad ? null : checked;
}

function locateRefusal(result, rows) {
  if (result.code === 4302 && typeof result.data === 'string') {
    const i = rows.findIndex((r) => r.hostname.trim() === result.data);
    if (i >= 0) return { row: rows[i], field: 'hostname' };
  }
  return null;
}

async function send(rows, checked, etag) {
  const sent = await call(API.reservation, 1, 'set', { reservationData: checked.map((c) => c.element) }, { ifMatch: etag ?? undefined });
  if (sent.conflict) {
    const current = await fetchReservations();
    if (!current.ok) {
      setFormError($('res-error'), `Not saved: the stored reservations changed meanwhile, and could not be read (${current.message}).`);
      return;
    }
    showConflict(current);
    return;
  }
  if (!sent.ok) {
    if (sent.code === 6630 || sent.code === 6631) view.limitRefused[sent.code === 6630 ? 4 : 6] = true;
    const where = locateRefusal(sent, rows);
    if (where) {
      where.row.errors = { [where.field]: `Refused by the device: ${sent.message}.` };
      renderRows();
      document.querySelector(`#res-rows tr[data-key="${where.row.key}"] [data-field="${where.field}"]`)?.focus();
    }
    setFormError($('res-error'), `Not saved. The device refused the list: ${sent.message}.`);
    renderLimit();
    return;
  }
  view.limitRefused = { 4: false, 6: false };
  view.dirty = false;
  view.conflict = null;
  resolve('reservations-save');
  await loadReservations();
  resetDraft();
  renderRows();
  render();
  notice(`Reservations saved (${count(rows.length)}).`);
  $('res-save').focus();
}

async function save() {
  setFormError($('res-error'), '');
  if (state.reservations.status !== 'ready') return;
  const rows = view.draft.filter((r) => r.id.trim() || r.ip.trim() || r.hostname.trim());
  const checked = checkDraft(rows);
  rows.forEach((r, i) => {
    if (checked) r.id = checked[i].element.mac ?? checked[i].element.clid;
  });
  view.draft = rows;
  renderRows();
  if (!checked) {
    setFormError($('res-error'), 'Nothing was sent: correct the marked fields first.');
    document.querySelector('#res-rows [aria-invalid=true]')?.focus();
    return;
  }
  let etag = view.baseEtag;
  if (!etag) {
    // A host that gives no tags: compare with the list as stored now before replacing it.
    const current = await fetchReservations();
    if (!current.ok) {
      setFormError($('res-error'), `Not saved: could not read the stored reservations to compare (${current.message}).`);
      return;
    }
    if (JSON.stringify(current.rows.map(plain)) !== JSON.stringify(view.base.map(plain))) {
      showConflict(current);
      return;
    }
    etag = current.etag;
  }
  await send(rows, checked, etag);
}

function onSave() {
  busy($('res-save'), 'Saving…', save).then(renderControls);
}

function keepMine() {
  const { current } = view.conflict;
  view.base = current.rows;
  view.baseEtag = current.etag;
  view.baseVersion = -1;
  view.conflict = null;
  renderConflict();
  updateDirty();
  busy($('res-save'), 'Saving…', save).then(renderControls);
}

function takeTheirs() {
  const { current } = view.conflict;
  view.conflict = null;
  view.base = current.rows;
  view.baseEtag = current.etag;
  view.draft = current.rows.map(draftRow);
  view.dirty = false;
  renderRows();
  renderConflict();
  renderControls();
  notice('The table shows the reservations as the device holds them now.');
  loadReservations().then(render);
  $('res-add').focus();
}

/** The device's list with the person's own changes applied on top; left unsaved to check. */
function merge() {
  const { current, myChanges } = view.conflict;
  const merged = new Map(current.rows.map((r) => [rowKey(r), r]));
  for (const c of myChanges) {
    if (c.kind === 'removed') merged.delete(c.key);
    else merged.set(c.key, { family: A.addressKey(c.row.ip)?.family ?? 4, ...c.row });
  }
  view.conflict = null;
  view.base = current.rows;
  view.baseEtag = current.etag;
  view.baseVersion = -1;
  view.draft = [...merged.values()].map((r) => ({ ...draftRow(r), origin: current.rows.find((o) => rowKey(o) === rowKey(r)) ?? null }));
  renderRows();
  renderConflict();
  updateDirty();
  notice('Merged: the device\'s list with your changes on top. Check it, then save.');
  $('res-save').focus();
}

// ---------------------------------------------------------------- editing

function onAdd() {
  const row = { key: ++view.seq, id: '', ip: '', hostname: '', origin: null, errors: {}, warnings: {} };
  view.draft.push(row);
  $(EMPTY_ID)?.remove();
  $('res-rows').append(rowElement(row, view.draft.length - 1));
  updateDirty();
  $(`res-${row.key}-id`).focus();
}

function onRemoveRow(button) {
  const tr = button.closest('tr');
  const key = Number(tr.dataset.key);
  const next = (tr.nextElementSibling ?? tr.previousElementSibling)?.dataset.key;
  view.draft = view.draft.filter((r) => r.key !== key);
  // The rows are numbered in their labels: build them again.
  renderRows();
  updateDirty();
  ($('res-rows').querySelector(`tr[data-key="${next}"] [data-action=remove]`) ?? $('res-add')).focus();
}

function onEdit(e) {
  const name = e.target.dataset.field;
  if (!name) return;
  const row = view.draft.find((r) => r.key === Number(e.target.closest('tr').dataset.key));
  if (!row) return;
  row[name] = e.target.value;
  updateDirty();
}

function onDiscard() {
  resetDraft();
  setFormError($('res-error'), '');
  renderRows();
  render();
  $('res-add').focus();
}

function onSearch(e) {
  view.search = e.target.value;
  renderRows();
}

function onSort(e) {
  const col = e.target.closest('th').dataset.sort;
  view.sort = { col, dir: view.sort.col === col ? -view.sort.dir : 1 };
  renderRows();
}

function exportCsv() {
  const rows = view.draft.filter((r) => r.id.trim() || r.ip.trim()).map((r) => [r.id.trim(), r.ip.trim(), r.hostname.trim()]);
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
    const checked = checkReservation(id, ip, hostname, { others: rows, full: false });
    const errs = Object.values(checked.errors);
    if (errs.length) problems.push(`line ${line}: ${errs.join(' ')}`);
    else rows.push({ id: checked.element.mac ?? checked.element.clid, ip: checked.element.ip, hostname: checked.element.hostname });
  }
  if (problems.length) {
    setFormError($('res-error'), `Not imported; the table is unchanged. ${problems.join('; ')}.`);
    return;
  }
  // A row the device holds keeps its place as stored; the others are new.
  const stored = new Map(view.base.map((r) => [rowKey(r), r]));
  view.draft = rows.map((r) => ({ ...draftRow(r), origin: stored.get(rowKey(r)) ?? null }));
  renderRows();
  updateDirty();
  notice(`Imported ${count(rows.length)} reservation(s) from ${file.name}. Check them, then save.`);
}

export function setUp() {
  on($('res-add'), 'click', onAdd);
  on($('res-save'), 'click', onSave);
  on($('res-discard'), 'click', onDiscard);
  on($('res-export'), 'click', exportCsv);
  on($('res-import'), 'change', importCsv);
  on($('res-search'), 'input', onSearch);
  for (const button of document.querySelectorAll('#res-table th[data-sort] button')) on(button, 'click', onSort);
  onAction($('res-rows'), { remove: onRemoveRow, ...blockActions });
  on($('res-rows'), 'input', onEdit);
  onAction($('res-conflict'), { 'keep-mine': keepMine, 'take-theirs': takeTheirs, merge });
}
