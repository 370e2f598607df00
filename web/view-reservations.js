// Reservations: the stored list as an editable table, saved as a whole ("set" replaces the
// list). The table follows the device while it has no edits; a save is sent on condition that
// the stored list is still the one the edits started from, and when it is not the person sees
// what changed on both sides and keeps theirs, takes the device's or merges the two. Nothing
// can be saved before the list was read.
import * as A from './addr.js';
import { $, busy, count, formStatus, h, on, onAction, plural, resolve, setFormError, setRefusal } from './dom.js';
import { API, call, plainRefusal, refusalDetails } from './api.js';
import { CSV_HEADER, download, parseCsv, toCsv } from './csv.js';
import { checkReservation } from './checks.js';
import { fetchReservations, lastSeenOf, liveLeaseOf, loadClients, loadReservations, loadServers, state } from './state.js';
import { loadState } from './view-overview.js';
import { blockActions, blockControl } from './blocked.js';
import { hostGet } from './facts.js';

// The device's limit per family unless its configuration sets another: the page learns the
// real one from the device's refusal, and until then only warns past this one.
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
  // The limit per family as the device said it when it refused a list, or null.
  limit: { 4: null, 6: null },
  conflict: null,
  // An imported file waiting for "merge" or "replace all": {rows, name}.
  importing: null,
};

export function load() {
  return Promise.all([loadReservations(), loadClients(), loadServers()]);
}

const plain = (r) => ({ id: r.id.trim(), ip: r.ip.trim(), hostname: r.hostname.trim() });
const textOf = (rows) => JSON.stringify(rows.map(plain).filter((r) => r.id || r.ip || r.hostname));
const rowKey = (r) => `${A.addressKey(r.ip.trim())?.family ?? 0}|${A.normalizeId(r.id)}`;

function draftRow(r) {
  return { key: ++view.seq, id: r.id, ip: r.ip, hostname: r.hostname, origin: r, errors: {}, warnings: {}, imported: '' };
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

function familyCounts(rows) {
  const counts = { 4: 0, 6: 0 };
  for (const r of rows) {
    const k = A.addressKey(r.ip.trim());
    if (k) counts[k.family]++;
  }
  return counts;
}

/**
 * The device's limit per family, as its host tells it. A host without that path leaves the
 * limit to be learned from the device's refusal.
 */
export async function loadLimit() {
  const got = await hostGet('/webapi/device/limits');
  if (!got.ok || !Number.isInteger(got.data?.reservations_per_family)) return;
  view.limit[4] = view.limit[6] = got.data.reservations_per_family;
  renderLimit();
}

/** What a family's count says against the limit: the device's when it told it, else the default's warning. */
function limitWords(counts) {
  const out = [];
  const known = [4, 6].filter((f) => view.limit[f] !== null);
  const over = known.filter((f) => counts[f] > view.limit[f]);
  // One limit for both families, neither past it: said once.
  if (known.length === 2 && !over.length && view.limit[4] === view.limit[6]) {
    return [`The device allows at most ${count(view.limit[4])} of each.`];
  }
  for (const f of [4, 6]) {
    const limit = view.limit[f];
    if (limit !== null) {
      out.push(counts[f] > limit
        ? `The device allows at most ${count(limit)} IPv${f} reservations: remove ${count(counts[f] - limit)}.`
        : `The device allows at most ${count(limit)} IPv${f} reservations.`);
    } else if (counts[f] > DEFAULT_RULE_LIMIT) {
      out.push(`More than ${count(DEFAULT_RULE_LIMIT)} IPv${f} reservations: the device refuses them unless its configuration allows more.`);
    }
  }
  return out;
}

function renderLimit() {
  if (state.reservations.status !== 'ready') {
    $('res-limit').textContent = '';
    return;
  }
  const counts = familyCounts(view.draft);
  $('res-limit').textContent = [`${count(counts[4])} IPv4 and ${count(counts[6])} IPv6 reservations.`, ...limitWords(counts)].join(' ');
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
    // This browser's record: when it last saw the client hold a lease, not when the device
    // last saw the client.
    const seen = lastSeenOf(row.id.trim());
    parts.push(h('span', { className: 'muted small' }, seen ? `Lease seen here ${A.formatAgo(Date.now() - seen)}` : 'No lease seen here'));
  }
  if (row.imported) parts.push(h('span', { className: 'badge changed' }, row.imported === 'new' ? 'New from the import' : 'Changed by the import'));
  const stored = checkReservation(row.id, row.ip, row.hostname, { full: true });
  const why = stored.errors.ip && /outside every configured|No IPv\d subnet/.test(stored.errors.ip) ? stored.errors.ip : stored.errors.id;
  if (why && row.origin && plain(row.origin).ip === row.ip.trim()) parts.push(h('span', { className: 'warning small' }, why));
  return parts;
}

/**
 * How a screen reader names a row: by the reservation it was read as ("reservation of pc
 * (02:00:00:00:00:01)"), which stays while its fields are edited; a new row by its place.
 */
function rowName(row, n) {
  const o = row.origin;
  if (!o) return `reservation ${n} (new)`;
  return `reservation of ${o.hostname.trim() || o.ip.trim()} (${o.id.trim()})`;
}

function field(row, name, label, n) {
  const id = `res-${row.key}-${name}`;
  const el = h('input', {
    id, value: row[name], autocomplete: 'off', spellcheck: false, 'aria-label': `${label}, ${rowName(row, n)}`,
    'aria-describedby': `${id}-error ${id}-warning`, dataset: { field: name }, className: name === 'hostname' ? '' : 'mono',
  });
  if (row.errors[name]) el.setAttribute('aria-invalid', 'true');
  return [el,
    h('span', { className: 'field-error', id: `${id}-error` }, row.errors[name] ?? ''),
    h('span', { className: 'field-warning', id: `${id}-warning` }, row.errors[name] ? '' : row.warnings[name] ?? '')];
}

function rowElement(row, index) {
  const n = index + 1;
  return h('tr', { dataset: { key: String(row.key) }, className: row.imported ? 'imported' : '' },
    h('td', { dataset: { label: 'Identifier' }, className: 'id' }, field(row, 'id', 'Identifier', n)),
    h('td', { dataset: { label: 'Address' } }, field(row, 'ip', 'Address', n)),
    h('td', { dataset: { label: 'Host name' } }, field(row, 'hostname', 'Host name', n)),
    h('td', { dataset: { label: 'Status' }, className: 'status' }, statusOf(row)),
    h('td', { className: 'actions' }, h('button', { type: 'button', dataset: { action: 'remove' }, 'aria-label': `Remove ${rowName(row, n)}` }, 'Remove'),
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

const plainSorted = (rows) => JSON.stringify(rows.map(plain).sort((a, b) => (rowKey(a) < rowKey(b) ? -1 : rowKey(a) > rowKey(b) ? 1 : 0)));

/** The device's limit of a family, from its refusal's words ("... max number [500] ..."). */
function learnLimit(result) {
  const m = /max number \[(\d+)\] of reservation ipv(4|6)/i.exec(result.reason ?? '');
  if (m) view.limit[Number(m[2])] = Number(m[1]);
}

/**
 * After the device took the list: the table shows what it holds, except what was typed
 * while the save ran, which stays (marked unsaved) on top of the stored list.
 */
async function afterSaved(rows, sentText, lost) {
  view.conflict = null;
  resolve('reservations-save');
  await loadReservations();
  const edited = textOf(view.draft) !== sentText;
  if (edited) {
    const stored = new Map(state.reservations.rows.map((r) => [rowKey(r), r]));
    view.base = state.reservations.rows;
    view.baseEtag = state.reservations.etag;
    view.baseVersion = state.reservations.version;
    for (const r of view.draft) r.origin = stored.get(rowKey(r)) ?? null;
    for (const r of view.draft) r.imported = '';
    updateDirty();
  } else {
    resetDraft();
    renderRows();
  }
  render();
  const how = lost ? ' The answer was lost; the device holds the list as sent.' : '';
  formStatus($('view-reservations'), `Reservations saved (${count(rows.length)}).${how}${edited ? ' The changes made since are not saved yet.' : ''}`);
  if (!edited) $('res-save').focus();
}

async function send(rows, checked, etag) {
  const sentText = textOf(view.draft);
  const sent = await call(API.reservation, 1, 'set', { reservationData: checked.map((c) => c.element) }, { ifMatch: etag ?? undefined });
  if (sent.lost) {
    // No answer came: what the device holds now says whether the list was saved.
    const current = await fetchReservations();
    if (!current.ok) {
      setFormError($('res-error'), `Not known whether the reservations were saved: ${sent.message}, and they could not be read again (${current.message}). Refresh to see what the device holds.`);
      return;
    }
    if (plainSorted(current.rows) === plainSorted(rows)) {
      await afterSaved(rows, sentText, true);
      return;
    }
    if (plainSorted(current.rows) !== plainSorted(view.base)) {
      showConflict(current);
      return;
    }
    // The device holds what the table started from: a second save goes through.
    view.baseEtag = current.etag;
    setFormError($('res-error'), `Not saved: ${sent.message}, and the device still holds the list as it was. Save again to send it.`);
    return;
  }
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
    learnLimit(sent);
    const where = locateRefusal(sent, rows);
    if (where) {
      where.row.errors = { [where.field]: plainRefusal(sent) };
      renderRows();
      document.querySelector(`#res-rows tr[data-key="${where.row.key}"] [data-field="${where.field}"]`)?.focus();
    }
    setRefusal($('res-error'), `Not saved. ${plainRefusal(sent)}`, refusalDetails(sent));
    renderLimit();
    return;
  }
  await afterSaved(rows, sentText, false);
}

async function save() {
  setFormError($('res-error'), '');
  formStatus($('view-reservations'), '');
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
  const over = [4, 6].filter((f) => view.limit[f] !== null && familyCounts(rows)[f] > view.limit[f]);
  if (over.length) {
    setFormError($('res-error'), `Nothing was sent. ${limitWords(familyCounts(rows)).filter((t) => /remove/.test(t)).join(' ')}`);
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
  formStatus($('view-reservations'), 'The table shows the reservations as the device holds them now.');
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
  formStatus($('view-reservations'), 'Merged: the device\'s list with your changes on top. Check it, then save.');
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
  download('reservations.csv', toCsv(rows));
}

async function importCsv(e) {
  const file = e.target.files?.[0];
  e.target.value = '';
  if (!file) return;
  setFormError($('res-error'), '');
  formStatus($('view-reservations'), '');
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
    setFormError($('res-error'), `Not imported; the table is unchanged. ${problems.join('; ').replace(/\.$/, '')}.`);
    return;
  }
  const kept = view.draft.filter((r) => r.id.trim() || r.ip.trim());
  view.importing = { rows, name: file.name };
  if (!kept.length) {
    applyImport('replace');
    return;
  }
  const { replaced, added } = mergedWith(rows);
  const dropped = kept.length;
  $('res-import-text').textContent = `${file.name} holds ${plural(rows.length, 'reservation')}: merging adds ${count(added)} and replaces ${count(replaced.size)} of the table's rows with the same identifier or address (the imported row wins); the other ${count(kept.length - replaced.size)} stay. Replacing all drops the table's ${plural(dropped, 'row')} and keeps only the file's.`;
  $('res-import-replace').textContent = `Replace all (drops ${plural(dropped, 'row')})`;
  $('res-import-choice').hidden = false;
  $('res-import-title').focus();
}

/**
 * The draft with `rows` merged in: an imported row takes the place of the table's row of the
 * same family and identifier, or of the same address, and is marked as changed; the others
 * are added after. Answers the new draft and the rows replaced.
 */
function mergedWith(rows) {
  const draft = view.draft.filter((r) => r.id.trim() || r.ip.trim() || r.hostname.trim());
  const replaced = new Set();
  let added = 0;
  const out = draft.slice();
  // Rows of this file are not matched again by its later lines.
  const placed = new Set();
  for (const r of rows) {
    const idKey = rowKey(r);
    const ipKey = A.addressSortKey(r.ip);
    const matches = out.filter((d) => !placed.has(d) && (rowKey(d) === idKey || A.addressSortKey(d.ip.trim()) === ipKey));
    const row = { ...draftRow(r), origin: null, imported: 'new' };
    if (matches.length) {
      const [first, ...rest] = matches;
      Object.assign(row, { key: first.key, origin: first.origin, imported: textOf([first]) === textOf([row]) ? '' : 'changed' });
      out[out.indexOf(first)] = row;
      placed.add(row);
      for (const m of rest) out.splice(out.indexOf(m), 1);
      for (const m of matches) replaced.add(m.key);
    } else {
      out.push(row);
      placed.add(row);
      added++;
    }
  }
  return { draft: out, replaced, added };
}

/** Takes the waiting import into the table: `how` is "merge" or "replace". */
function applyImport(how) {
  const { rows, name } = view.importing;
  view.importing = null;
  $('res-import-choice').hidden = true;
  let text;
  let draft;
  if (how === 'merge') {
    const merged = mergedWith(rows);
    draft = merged.draft;
    text = `Merged ${plural(rows.length, 'reservation')} from ${name}: ${count(merged.added)} added, ${count(merged.replaced.size)} replaced (marked).`;
  } else {
    // A row the device holds keeps its place as stored; the others are new.
    const stored = new Map(view.base.map((r) => [rowKey(r), r]));
    draft = rows.map((r) => {
      const origin = stored.get(rowKey(r)) ?? null;
      const row = { ...draftRow(r), origin };
      row.imported = !origin ? 'new' : textOf([origin]) === textOf([row]) ? '' : 'changed';
      return row;
    });
    text = `Imported ${plural(rows.length, 'reservation')} from ${name} in place of the table's rows.`;
  }
  // Past a limit the device told, nothing is taken in: the table is left as it was.
  const counts = familyCounts(draft);
  const over = [4, 6].filter((f) => view.limit[f] !== null && counts[f] > view.limit[f]);
  if (over.length) {
    setFormError($('res-error'), `Not imported; the table is unchanged. ${over.map((f) => `The device allows at most ${count(view.limit[f])} IPv${f} reservations; with ${name} the table would hold ${count(counts[f])}.`).join(' ')}`);
    return;
  }
  view.draft = draft;
  renderRows();
  updateDirty();
  const warn = limitWords(familyCounts(view.draft)).filter((t) => !/^The device allows at most \d[\d,]*( IPv\d reservations| of each)\.$/.test(t));
  formStatus($('view-reservations'), `${text} ${warn.join(' ')} Check them, then save.`.replace(/\s+/g, ' '));
  $('res-save').focus();
}

function onImportChoice(button) {
  const how = button.dataset.action;
  if (how === 'import-cancel') {
    view.importing = null;
    $('res-import-choice').hidden = true;
    $('res-import').focus();
    return;
  }
  applyImport(how === 'import-merge' ? 'merge' : 'replace');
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
  onAction($('res-import-choice'), { 'import-merge': onImportChoice, 'import-replace': onImportChoice, 'import-cancel': onImportChoice });
}
