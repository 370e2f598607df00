// Settings: per interface the IPv4 and IPv6 server forms and the WPAD URL, adding and deleting
// an interface's configuration, and the device's own DHCP client settings. A form that has
// edits is never rebuilt by a refresh; one without follows what the device holds. Fields with
// no effect in the chosen mode are hidden or switched off, not demanded.
import { $, busy, confirmAction, formStatus, h, on, onAction, problem, resolve, setFieldError, setFormError, setRefusal } from './dom.js';
import { API, call, plainRefusal, refusalDetails } from './api.js';
import * as A from './addr.js';
import { UNITS, checkV4, checkV6, inUnits, shownAddress } from './checks.js';
import { confirmInterface, interfaceNote, plannedFlag, rangeProblem } from './interfaces.js';
import { loadServers, state } from './state.js';
import { V6_MODES, loadState } from './view-overview.js';

const V4_DEFAULTS = { enable: true, begin: '', end: '', prefix: 24, gateway: '', dns1: '', dns2: '', domain: '', lease: 86400, use_host_dns: false };
const V6_DEFAULTS = { enable: false, type: 'ra-stateless', prefix: '', begin: '::', end: '::', gateway: '', dns1: '', dns2: '', prefer_life_time: 3600, valid_life_time: 7200, use_host_dns: false };

// [name, label, kind, options]; kinds: check, select, number, duration, address (optional
// when options.optional), text. `when`: shown only in that IPv6 mode; `dns`: switched off
// while the device hands out itself as DNS server.
const V4_FIELDS = [
  ['enable', 'Server on', 'check'], ['begin', 'First address', 'address'], ['end', 'Last address', 'address'],
  ['prefix', 'Prefix length', 'number'], ['gateway', 'Router', 'address'],
  ['use_host_dns', 'Hand out this device as DNS server', 'check'],
  ['dns1', 'DNS server', 'address', { dns: true }], ['dns2', 'Second DNS server (optional)', 'address', { dns: true, optional: true }],
  ['domain', 'Domain', 'text'], ['lease', 'Lease time', 'duration'],
];
const V6_FIELDS = [
  ['enable', 'Server on', 'check'],
  ['type', 'Mode', 'select', { options: Object.entries(V6_MODES), wide: true }], ['prefix', 'Prefix (/64)', 'address'],
  ['begin', 'First address', 'address', { when: 'stateful' }], ['end', 'Last address', 'address', { when: 'stateful' }],
  ['gateway', 'Router (optional)', 'address', { optional: true }],
  ['use_host_dns', 'Hand out this device as DNS server', 'check'],
  ['dns1', 'DNS server', 'address', { dns: true }], ['dns2', 'Second DNS server (optional)', 'address', { dns: true, optional: true }],
  ['valid_life_time', 'Valid lifetime', 'duration'], ['prefer_life_time', 'Preferred lifetime (optional)', 'duration', { optional: true }],
];

let formSeq = 0;
// Per interface: its panel and its forms, each {el, dirty, stored, etag}.
const panels = new Map();

function describedBy(id) {
  return `${id}-error ${id}-warning`;
}

function control(prefix, def, value, family) {
  const [name, label, kind, opts = {}] = def;
  const id = `${prefix}-${name}`;
  const wrap = (...inner) => h('div', { className: `field${opts.wide ? ' wide' : ''}${kind === 'check' ? ' check' : ''}`, dataset: { field: name, when: opts.when, dns: opts.dns ? 'true' : undefined } }, ...inner);
  if (kind === 'check') {
    return wrap(h('label', { className: 'check-field' }, h('input', { type: 'checkbox', name, id, checked: Boolean(value) }), ` ${label}`));
  }
  const errors = [h('span', { className: 'field-error', id: `${id}-error` }), h('span', { className: 'field-warning', id: `${id}-warning` })];
  if (kind === 'select') {
    return wrap(h('label', { for: id }, label),
      h('select', { name, id, 'aria-describedby': describedBy(id) }, opts.options.map(([v, text]) => h('option', { value: v, selected: v === value }, text))), errors);
  }
  if (kind === 'duration') {
    const [n, unit] = inUnits(value);
    return wrap(h('label', { for: id }, label),
      h('div', { className: 'with-unit' },
        h('input', { name, id, value: opts.optional && value === undefined ? '' : n, inputMode: 'numeric', autocomplete: 'off', spellcheck: false, 'aria-describedby': describedBy(id) }),
        h('select', { name: `${name}_unit`, id: `${id}-unit`, 'aria-label': `${label.replace(/ \(optional\)$/, '')}: unit` },
          UNITS.map(([size, text]) => h('option', { value: size, selected: size === unit }, text)))),
      errors);
  }
  const shown = kind === 'address' ? shownAddress(value, family) : value ?? '';
  return wrap(h('label', { for: id }, label),
    h('input', {
      name, id, value: String(shown), autocomplete: 'off', spellcheck: false, 'aria-describedby': describedBy(id),
      inputMode: kind === 'number' ? 'numeric' : undefined,
    }), errors);
}

function readForm(form, fields) {
  const values = {};
  for (const [name, , kind] of fields) {
    const el = form.elements[name];
    values[name] = kind === 'check' ? el.checked : el.value.trim();
    if (kind === 'duration') values[`${name}_unit`] = form.elements[`${name}_unit`].value;
  }
  return values;
}

/** Shows or switches off the fields the chosen mode or the DNS choice makes pointless. */
function applyModes(form) {
  const type = form.elements.type?.value;
  const hostDns = form.elements.use_host_dns?.checked;
  for (const el of form.querySelectorAll('.field[data-when]')) el.hidden = el.dataset.when !== type;
  for (const el of form.querySelectorAll('.field[data-dns] input')) {
    el.disabled = Boolean(hostDns);
    if (hostDns) setFieldError(el, '');
  }
}

function showErrors(form, fields, errors) {
  let first = null;
  for (const [name, , kind] of fields) {
    if (kind === 'check') continue;
    const el = form.elements[name];
    setFieldError(el, errors[name]);
    if (errors[name] && !first) first = el;
  }
  first?.focus();
  return first !== null;
}

// What a form shows after its answer or its conflict: the status line and the conflict box,
// both inside the form, where the person is looking.
const formFoot = () => [
  h('div', { className: 'form-error', role: 'alert', hidden: true }),
  h('section', { className: 'form-conflict conflict', hidden: true, 'aria-label': 'Changed on the device' }),
  h('p', { className: 'form-status notice ok', role: 'status', hidden: true }),
];

/** The form of one family; `shown` (the API's values) replaces what is stored, as a merge does. */
function familyForm(ifname, family, shown = null) {
  const s = state.servers.list.find((x) => x.ifname === ifname) ?? { ifname };
  const fields = family === 4 ? V4_FIELDS : V6_FIELDS;
  const storedPart = family === 4 ? s.ipv4 : s.ipv6;
  const current = { ...(family === 4 ? V4_DEFAULTS : V6_DEFAULTS), ...storedPart, ...shown };
  if (family === 6 && !storedPart) delete current.prefer_life_time;
  const prefix = `f${++formSeq}`;
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `IPv${family} server of ${ifname}`, dataset: { ifname, kind: String(family) } },
    h('div', { className: 'grid' }, fields.map((def) => control(prefix, def, current[def[0]], family))),
    formFoot(),
    h('div', { className: 'actions' },
      h('button', { type: 'submit', className: 'primary', dataset: { role: 'save' } }, `Save IPv${family}`),
      h('button', { type: 'button', dataset: { action: 'off', role: 'off' } }, `Switch IPv${family} off`),
      h('button', { type: 'button', dataset: { action: 'discard', role: 'discard' }, hidden: true }, 'Discard changes')));
  applyModes(form);
  return { el: form, stored: JSON.stringify(storedPart ?? null), etag: state.servers.etag, dirty: false, family, saving: false, conflict: null };
}

function wpadForm(ifname, shown = null) {
  const w = { ...(state.servers.wpad.get(ifname) ?? { enable: false, url: '' }), ...shown };
  const prefix = `f${++formSeq}`;
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `WPAD of ${ifname}`, dataset: { ifname, kind: 'wpad' } },
    h('div', { className: 'grid' },
      control(prefix, ['enable', 'Hand out the WPAD URL', 'check'], w.enable),
      control(prefix, ['url', 'WPAD URL', 'text', { wide: true }], w.url)),
    formFoot(),
    h('div', { className: 'actions' },
      h('button', { type: 'submit', dataset: { role: 'save' } }, 'Save WPAD'),
      h('button', { type: 'button', dataset: { action: 'discard', role: 'discard' }, hidden: true }, 'Discard changes')));
  return { el: form, stored: storedText(ifname, 'wpad'), etag: state.servers.wpadTags.get(ifname) ?? null, dirty: false, family: 'wpad', saving: false, conflict: null };
}

const SECTIONS = [[4, 'IPv4'], [6, 'IPv6'], ['wpad', 'Proxy auto-discovery (WPAD)']];

function section(kind, title, record, open) {
  return h('details', { className: 'section', open, dataset: { kind: String(kind) } }, h('summary', {}, h('h4', {}, title)), record.el);
}

function buildPanel(ifname, added = false) {
  const forms = new Map();
  forms.set('4', familyForm(ifname, 4));
  forms.set('6', familyForm(ifname, 6));
  forms.set('wpad', wpadForm(ifname));
  const wide = matchMedia('(min-width: 761px)').matches;
  const el = h('section', { className: 'panel', 'aria-label': `Server on ${ifname}`, dataset: { ifname } },
    h('h3', {}, `Interface ${ifname}`),
    interfaceNote(ifname),
    SECTIONS.map(([kind, title]) => section(kind, title, forms.get(String(kind)), wide || kind === 4)),
    h('div', { className: 'actions' }, h('button', { type: 'button', className: 'danger', dataset: { action: 'delete' } }, `Delete the configuration of ${ifname}`)));
  return { el, forms, added };
}

/** Rebuilds a form from what is stored (or `shown`), keeping the focus on the same control. */
function rebuild(ifname, kind, shown = null) {
  const panel = panels.get(ifname);
  const old = panel.forms.get(kind);
  const record = kind === 'wpad' ? wpadForm(ifname, shown) : familyForm(ifname, Number(kind), shown);
  const focused = old.el.contains(document.activeElement) ? document.activeElement : null;
  const focusSel = focused ? (focused.dataset.role ? `[data-role="${focused.dataset.role}"]` : `[name="${focused.name}"]`) : null;
  old.el.replaceWith(record.el);
  panel.forms.set(kind, record);
  if (focusSel) record.el.querySelector(focusSel)?.focus();
}

function storedText(ifname, kind) {
  if (kind === 'wpad') return JSON.stringify(state.servers.wpad.get(ifname) ?? { enable: false, url: '' });
  const s = state.servers.list.find((x) => x.ifname === ifname);
  return JSON.stringify((kind === '4' ? s?.ipv4 : s?.ipv6) ?? null);
}

export const hasEdits = () => [...panels.values()].some((p) => [...p.forms.values()].some((f) => f.dirty));

export function render() {
  const waiting = loadState(state.servers, 'the server settings', 'retry-settings');
  $('settings-state').replaceChildren(...(waiting ? [waiting] : []));
  $('server-forms').hidden = Boolean(waiting);
  $('add-if-form').hidden = Boolean(waiting);
  if (waiting) return;
  const names = state.servers.list.map((s) => s.ifname);
  for (const [ifname, panel] of panels) {
    const edited = [...panel.forms.values()].some((f) => f.dirty);
    if (!names.includes(ifname) && !panel.added && !edited) {
      panel.el.remove();
      panels.delete(ifname);
    }
  }
  const box = $('server-forms');
  let last = null;
  for (const ifname of names) {
    let panel = panels.get(ifname);
    if (!panel) {
      panel = buildPanel(ifname);
      panels.set(ifname, panel);
    }
    panel.added = false;
    showInterfaceNote(panel.el, ifname);
    for (const [kind, record] of panel.forms) {
      // A form being saved or in conflict is the person's: its answer decides what it shows.
      if (!record.dirty && !record.saving && !record.conflict && record.stored !== storedText(ifname, kind)) rebuild(ifname, kind);
    }
    last = placeAfter(box, panel.el, last);
  }
  for (const [, panel] of panels) if (panel.added) last = placeAfter(box, panel.el, last);
}

// The panel's line about its interface as the device has it now: the interfaces may be read
// after the panel was built, and change later.
function showInterfaceNote(panelEl, ifname) {
  const note = interfaceNote(ifname);
  const old = panelEl.querySelector(':scope > .if-note');
  if (old && note && old.className === note.className && old.textContent === note.textContent) return;
  old?.remove();
  if (note) panelEl.querySelector(':scope > h3').after(note);
}

// Puts `el` into `box` right after `previous` (first without one), and returns it. A panel
// already in its place is not moved: moving a node takes the focus from the field inside it
// that the person is typing in, and the keystrokes that follow go nowhere.
function placeAfter(box, el, previous) {
  const wanted = previous ? previous.nextElementSibling : box.firstElementChild;
  if (wanted !== el) box.insertBefore(el, wanted);
  return el;
}

// ---------------------------------------------------------------- handlers

const recordOf = (form) => panels.get(form.dataset.ifname)?.forms.get(form.dataset.kind);

function markDirty(form, dirty) {
  const record = recordOf(form);
  if (!record) return;
  record.dirty = dirty;
  form.querySelector('[data-role=discard]').hidden = !dirty;
}

function onFormInput(e) {
  const form = e.target.closest('form.family');
  if (!form) return;
  markDirty(form, true);
  if (e.target.name === 'type' || e.target.name === 'use_host_dns') applyModes(form);
}

// ---------------------------------------------------------------- saving a form

const FIELD_LABELS = Object.fromEntries([...V4_FIELDS, ...V6_FIELDS, ['url', 'WPAD URL'], ['enable', 'On']].map(([name, label]) => [name, label]));

function shownValue(name, v) {
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (['lease', 'valid_life_time', 'prefer_life_time'].includes(name) && Number.isFinite(Number(v))) return A.formatDuration(Number(v));
  if (name === 'type') return V6_MODES[v] ?? String(v);
  return v === '' || v === undefined || v === null ? '(empty)' : String(v);
}

/** One value as stored and as sent: an address that stands for none ("" sent, "0.0.0.0" or "::" stored) is the same. */
const sameValue = (a, b, family) => (typeof a === 'string' && typeof b === 'string'
  ? shownAddress(a, family) === shownAddress(b, family)
  : JSON.stringify(a) === JSON.stringify(b));

const familyOf = (kind) => (kind === '6' ? 6 : 4);

/** The members of `to` that differ from `from`, as "Label: old → new" lines. */
function differences(from, to, family) {
  const out = [];
  for (const [name, value] of Object.entries(to ?? {})) {
    const was = from?.[name];
    if (!sameValue(was, value, family)) out.push({ name, text: `${FIELD_LABELS[name] ?? name}: ${shownValue(name, was)} → ${shownValue(name, value)}` });
  }
  return out;
}

const storedPart = (ifname, kind) => JSON.parse(storedText(ifname, kind));
const kindName = (form) => (form.dataset.kind === 'wpad' ? 'WPAD' : `IPv${form.dataset.kind}`);

/** True when the device holds every member of `sent` as sent. */
const holds = (stored, sent, family) => Boolean(stored) && Object.entries(sent).every(([k, v]) => sameValue(stored[k], v, family));

/**
 * The other side changed since this form was built: both sides' changes, and what the
 * person can do (merge, keep theirs, take the device's). Nothing of the form is undone.
 */
function showFormConflict(form, record, mine) {
  const base = JSON.parse(record.stored);
  const theirs = storedPart(form.dataset.ifname, form.dataset.kind);
  record.conflict = { base, mine, theirs };
  const box = form.querySelector('.form-conflict');
  const list = (title, changes) => h('div', {}, h('h5', {}, title), changes.length
    ? h('ul', {}, changes.map((c) => h('li', {}, c.text)))
    : h('p', { className: 'muted' }, 'Nothing.'));
  box.replaceChildren(
    h('h4', { tabIndex: -1 }, `The ${kindName(form)} settings of ${form.dataset.ifname} changed on the device`),
    h('p', {}, 'Someone saved other settings since this form was read. Nothing of yours was sent.'),
    h('div', { className: 'conflict-lists' },
      list('Changed on the device since you started', differences(base, theirs ?? {}, familyOf(form.dataset.kind))),
      list('Your changes', differences(base, mine, familyOf(form.dataset.kind)))),
    h('div', { className: 'actions' },
      h('button', { type: 'button', className: 'primary', dataset: { action: 'conflict-merge' } }, 'Merge: the device\'s settings with my changes'),
      h('button', { type: 'button', dataset: { action: 'conflict-mine' } }, 'Keep mine: replace the device\'s'),
      h('button', { type: 'button', dataset: { action: 'conflict-theirs' } }, 'Take the device\'s: drop my changes')));
  box.hidden = false;
  box.querySelector('h4').focus();
}

/** The form's record and what it now stands on: the stored part and its tag, read just now. */
function rebase(form, record) {
  record.stored = storedText(form.dataset.ifname, form.dataset.kind);
  record.etag = form.dataset.kind === 'wpad' ? state.servers.wpadTags.get(form.dataset.ifname) ?? null : state.servers.etag;
}

// The field a refusal of the device names, so its words show there.
const REFUSED_FIELDS = [[/domain/i, 'domain'], [/gateway|router/i, 'gateway'], [/dns/i, 'dns1'], [/lease/i, 'lease'], [/url/i, 'url'], [/prefix/i, 'prefix'], [/begin|start/i, 'begin'], [/\bend\b/i, 'end']];

function showRefusal(form, done) {
  const errorBox = form.querySelector('.form-error');
  const words = plainRefusal(done);
  const name = REFUSED_FIELDS.find(([re]) => re.test(done.reason || done.desc || ''))?.[1];
  const input = name ? form.elements[name] : null;
  if (input && !input.disabled && !input.closest('[hidden]')) {
    setFieldError(input, words);
    input.focus();
  }
  setRefusal(errorBox, `Not saved. ${words}`, refusalDetails(done));
}

/**
 * Sends one form's values and tells, at the form, what became of them. While it runs the
 * form stays the person's: a refresh does not rebuild it, a second submit sends nothing, and
 * what is typed meanwhile stays (marked unsaved). `mine` is what the form asks the device to
 * hold; `send(ifMatch)` sends it.
 */
async function saveForm(form, record, mine, send) {
  const ifname = form.dataset.ifname;
  const kind = form.dataset.kind;
  const typed = JSON.stringify(readForm(form, formFields(form)));
  setFormError(form.querySelector('.form-error'), '');
  formStatus(form, '');
  record.saving = true;
  form.setAttribute('aria-busy', 'true');
  let done;
  try {
    // The newest tag the page holds, as long as this form's part is what it was built from.
    const latest = kind === 'wpad' ? state.servers.wpadTags.get(ifname) : state.servers.etag;
    done = await send((storedText(ifname, kind) === record.stored ? latest : record.etag) ?? undefined);
    if (done.conflict) {
      await loadServers();
      // Another interface or family changed meanwhile: that is no reason to refuse this one.
      if (storedText(ifname, kind) === record.stored) done = await send((kind === 'wpad' ? state.servers.wpadTags.get(ifname) : state.servers.etag) ?? undefined);
    }
    if (done.lost) {
      // No answer came: what the device holds now tells whether the save was made.
      const read = await loadServers();
      if (read && holds(storedPart(ifname, kind), mine, familyOf(kind))) done = { ok: true, lost: true };
      else if (read) rebase(form, record);
    }
  } finally {
    record.saving = false;
    form.removeAttribute('aria-busy');
  }
  if (done.conflict) {
    showFormConflict(form, record, mine);
    return false;
  }
  if (!done.ok) {
    if (done.lost) setFormError(form.querySelector('.form-error'), `Not saved: ${done.message}, and the device does not hold these settings now. Save again to send them.`);
    else showRefusal(form, done);
    return false;
  }
  await loadServers();
  const edited = JSON.stringify(readForm(form, formFields(form))) !== typed;
  let target = form;
  if (edited) {
    // The answer replaces nothing typed since the save was sent.
    rebase(form, record);
  } else {
    markDirty(form, false);
    render();
    target = panels.get(ifname)?.forms.get(kind)?.el ?? form;
  }
  const lost = done.lost ? ' (the answer was lost; the device holds what was sent)' : '';
  const later = edited ? ' The changes made since are not saved yet.' : '';
  formStatus(target, `${kindName(form)} settings of ${ifname} saved${mine.enable === false && kind !== 'wpad' ? '; the server is off' : ''}${lost}.${later}`);
  rerenderOthers();
  return true;
}

const formFields = (form) => (form.dataset.kind === 'wpad' ? [['enable', '', 'check'], ['url', '', 'text']] : form.dataset.kind === '4' ? V4_FIELDS : V6_FIELDS);

async function saveFamily(form, enable) {
  const record = recordOf(form);
  if (!record || record.saving) return undefined;
  const ifname = form.dataset.ifname;
  const family = Number(form.dataset.kind);
  const fields = formFields(form);
  const errorBox = form.querySelector('.form-error');
  setFormError(errorBox, '');
  const values = readForm(form, fields);
  if (enable !== undefined) values.enable = enable;
  const s = state.servers.list.find((x) => x.ifname === ifname);
  const checked = family === 4 ? checkV4(values, { ifname }) : checkV6(values, { ifname, stored: s?.ipv6 ?? {} });
  if (showErrors(form, fields.filter(([name]) => !form.querySelector(`.field[data-field="${name}"]`)?.hidden), checked.errors)) {
    setFormError(errorBox, 'Nothing was sent: correct the marked fields first.');
    return undefined;
  }
  if (!(await interfaceAllows(form, ifname, family, checked.value))) return undefined;
  const part = family === 4 ? 'ipv4' : 'ipv6';
  const params = { ifname, ...plannedFlag(ifname), [part]: checked.value };
  return saveForm(form, record, checked.value, (ifMatch) => call(API.server, 1, 'set', params, { ifMatch }));
}

function saveWpad(form) {
  const record = recordOf(form);
  if (!record || record.saving) return undefined;
  const ifname = form.dataset.ifname;
  setFormError(form.querySelector('.form-error'), '');
  const enable = form.elements.enable.checked;
  const url = form.elements.url.value.trim();
  let err = '';
  if (enable && !/^https?:\/\/[^\s,]+$/i.test(url)) err = 'An http:// or https:// URL without spaces or commas.';
  if (showErrors(form, [['url']], { url: err })) return undefined;
  return saveForm(form, record, { enable, url }, (ifMatch) => call(API.wpad, 1, 'set', { ifname, enable, url }, { ifMatch }));
}

function onSubmit(e) {
  const form = e.target.closest('form.family');
  if (!form) return;
  e.preventDefault();
  submit(form);
}

function submit(form) {
  const button = form.querySelector('[data-role=save]');
  busy(button, 'Saving…', () => (form.dataset.kind === 'wpad' ? saveWpad(form) : saveFamily(form, undefined)));
}

async function onOff(button) {
  const form = button.closest('form');
  const ifname = form.dataset.ifname;
  const family = form.dataset.kind;
  if (recordOf(form)?.saving) return;
  const ok = await confirmAction({
    title: `Switch IPv${family} off on ${ifname}?`,
    text: `The DHCP server of ${ifname} stops handing out IPv${family} addresses; clients keep theirs until their lease ends. The settings stay stored.`,
    action: `Switch IPv${family} off`,
  });
  if (!ok) return;
  busy(button, 'Switching off…', () => saveFamily(form, false));
}

function onDiscard(button) {
  const form = button.closest('form');
  markDirty(form, false);
  rebuild(form.dataset.ifname, form.dataset.kind);
  panels.get(form.dataset.ifname).forms.get(form.dataset.kind).el.querySelector('[data-role=save]').focus();
}

// ---------------------------------------------------------------- a conflict's choices

function conflictOf(button) {
  const form = button.closest('form.family');
  return { form, record: recordOf(form) };
}

/** Keep mine: the form's values replace what the device holds now. */
function onConflictMine(button) {
  const { form, record } = conflictOf(button);
  record.conflict = null;
  form.querySelector('.form-conflict').hidden = true;
  rebase(form, record);
  submit(form);
}

/** Take the device's: the form shows what the device holds, the person's edits dropped. */
function onConflictTheirs(button) {
  const { form, record } = conflictOf(button);
  record.conflict = null;
  markDirty(form, false);
  rebuild(form.dataset.ifname, form.dataset.kind);
  const fresh = recordOf(panels.get(form.dataset.ifname).forms.get(form.dataset.kind).el);
  formStatus(fresh.el, 'The form shows what the device holds now.');
  fresh.el.querySelector('[data-role=save]').focus();
}

/** Merge: the device's settings with the fields the person changed on top, left to check and save. */
function onConflictMerge(button) {
  const { form, record } = conflictOf(button);
  const { base, mine, theirs } = record.conflict;
  const merged = { ...theirs };
  for (const { name } of differences(base, mine, familyOf(form.dataset.kind))) merged[name] = mine[name];
  const ifname = form.dataset.ifname;
  const kind = form.dataset.kind;
  rebuild(ifname, kind, merged);
  const fresh = panels.get(ifname).forms.get(kind);
  markDirty(fresh.el, true);
  formStatus(fresh.el, 'Merged: the device\'s settings with your changes on top. Check them, then save.');
  fresh.el.querySelector('[data-role=save]').focus();
}

// ---------------------------------------------------------------- deleting a configuration

async function deleteConfig(button, ifname) {
  let done = await call(API.server, 1, 'delete', { ifname });
  // No answer: whether it was deleted is what the device holds now.
  if (done.lost && (await loadServers()) && !state.servers.list.some((x) => x.ifname === ifname)) done = { ok: true };
  if (!done.ok) {
    problem(`delete-${ifname}`, `The configuration of ${ifname} was not deleted. ${done.lost ? `${done.message}.` : plainRefusal(done)}`);
    return;
  }
  resolve(`delete-${ifname}`);
  const panel = panels.get(ifname);
  for (const record of panel?.forms.values() ?? []) record.dirty = false;
  await loadServers();
  render();
  rerenderOthers();
  const status = $('add-if-status');
  status.textContent = `The configuration of ${ifname} was deleted.`;
  status.hidden = false;
  $('add-ifname').focus();
}

async function onDelete(button) {
  const ifname = button.closest('section').dataset.ifname;
  const ok = await confirmAction({
    title: `Delete the configuration of ${ifname}?`,
    text: `The DHCP server of ${ifname} stops handing out addresses; its IPv4 and IPv6 settings are deleted.`,
    action: `Delete the configuration of ${ifname}`,
  });
  if (!ok) return;
  busy(button, 'Deleting…', () => deleteConfig(button, ifname));
}

// Held against the device's interfaces before anything is sent: a name that is none of them
// only once the person confirmed it planned, a switched-on IPv4 range only inside one of
// the interface's networks.
async function interfaceAllows(form, ifname, family, value) {
  if (!(await confirmInterface(ifname))) return false;
  const outside = family === 4 && value.enable ? rangeProblem(ifname, value.begin, value.end) : '';
  if (outside) {
    setFieldError(form.querySelector('input[name=begin]'), `Not in a network of ${ifname}.`);
    setFormError(form.querySelector('.form-error'), `Nothing was sent: ${outside}.`);
    form.querySelector('input[name=begin]').focus();
  }
  return !outside;
}

async function onAddInterface(e) {
  e.preventDefault();
  const input = $('add-ifname');
  const name = input.value.trim();
  let err = '';
  if (!/^[A-Za-z0-9_.:-]{1,15}$/.test(name)) err = 'An interface name of 1 to 15 letters, digits, ".", "-", "_" or ":".';
  else if (panels.has(name)) err = `${name} is already configured.`;
  setFieldError(input, err);
  if (err) {
    input.focus();
    return;
  }
  if (!(await confirmInterface(name))) {
    input.focus();
    return;
  }
  const panel = buildPanel(name, true);
  panels.set(name, panel);
  $('server-forms').append(panel.el);
  input.value = '';
  panel.el.querySelector('input[name=begin]')?.focus();
}

let rerenderOthers = () => {};
/** Sets what re-renders the other views once a setting was saved. */
export function setAfterSave(fn) {
  rerenderOthers = fn;
}

// ---------------------------------------------------------------- this device as a DHCP client

const DC_FIELDS = ['hostname', 'clientID', 'classID', 'option'];
const DC_APIS = { hostname: API.hostname, clientID: API.clientId, classID: API.classId, option: API.option };
const dc = { ifname: '', loaded: null, loading: null };

function dcEnable(on) {
  for (const f of DC_FIELDS) $(`dc-${f}`).disabled = !on;
  $('dc-save').disabled = !on;
}

/** Reads the stored settings of the interface named in the form; Save waits for them. */
export async function loadClientSettings() {
  const input = $('dc-ifname');
  const ifname = input.value.trim();
  setFormError($('dc-error'), '');
  if (!ifname) {
    setFieldError(input, 'Enter the interface name.');
    dcEnable(false);
    return;
  }
  setFieldError(input, '');
  if (dc.ifname === ifname && (dc.loaded || dc.loading)) return;
  dc.ifname = ifname;
  dc.loaded = null;
  dcEnable(false);
  $('dc-state').textContent = `Loading the settings of ${ifname}…`;
  $('dc-state').hidden = false;
  const loading = Promise.all(DC_FIELDS.map((f) => call(DC_APIS[f], 1, 'get', { ifname })));
  dc.loading = loading;
  const got = await loading;
  if (dc.loading !== loading) return;
  dc.loading = null;
  const failed = got.find((g) => !g.ok);
  if (failed) {
    $('dc-state').hidden = true;
    dc.ifname = '';
    setFormError($('dc-error'), `Could not read the client settings of ${ifname}: ${failed.message}. Nothing can be saved before they are read.`);
    $('dc-error').append(' ', h('button', { type: 'button', dataset: { action: 'dc-retry' } }, 'Try again'));
    return;
  }
  dc.loaded = {};
  DC_FIELDS.forEach((f, i) => {
    dc.loaded[f] = String(got[i].data?.[f] ?? '');
    $(`dc-${f}`).value = dc.loaded[f];
    setFieldError($(`dc-${f}`), '');
  });
  $('dc-state').hidden = true;
  dcEnable(true);
}

async function saveClientSettings() {
  setFormError($('dc-error'), '');
  formStatus($('client-settings'), '');
  if (!dc.loaded) return;
  const ifname = dc.ifname;
  const host = $('dc-hostname');
  if (host.value.trim() && !A.isHostName(host.value.trim())) {
    setFieldError(host, 'Use letters, digits and "-", in labels joined by ".".');
    host.focus();
    return;
  }
  let failed = 0;
  let saved = 0;
  for (const f of DC_FIELDS) {
    const input = $(`dc-${f}`);
    const value = input.value.trim();
    if (dc.loaded[f] === value) continue;
    let done = await call(DC_APIS[f], 1, 'set', { ifname, [f]: value });
    if (done.lost) {
      // No answer: the setting as stored now says whether it was made.
      const now = await call(DC_APIS[f], 1, 'get', { ifname });
      if (now.ok && String(now.data?.[f] ?? '') === value) done = { ok: true };
    }
    setFieldError(input, done.ok ? '' : `Not saved. ${done.lost ? `${done.message}.` : plainRefusal(done)}`);
    if (done.ok) {
      dc.loaded[f] = value;
      saved++;
    } else {
      failed++;
    }
  }
  if (failed) setFormError($('dc-error'), `${failed} setting(s) were not saved; see the marked fields.`);
  else formStatus($('client-settings'), saved ? `DHCP client settings of ${ifname} saved.` : 'Nothing changed: the form holds what the device has stored.');
}

function onClientSettings(e) {
  e.preventDefault();
  busy($('dc-save'), 'Saving…', saveClientSettings).then(() => dcEnable(Boolean(dc.loaded)));
}

export function setUp() {
  const box = $('server-forms');
  on(box, 'input', onFormInput);
  on(box, 'change', onFormInput);
  on(box, 'submit', onSubmit);
  onAction(box, {
    off: onOff, discard: onDiscard, delete: onDelete,
    'conflict-merge': onConflictMerge, 'conflict-mine': onConflictMine, 'conflict-theirs': onConflictTheirs,
  });
  on($('add-if-form'), 'submit', onAddInterface);
  on($('client-settings'), 'submit', onClientSettings);
  on($('dc-ifname'), 'change', loadClientSettings);
  onAction($('client-settings'), {
    'dc-retry': () => {
      dc.ifname = '';
      loadClientSettings();
    },
  });
}

export function load() {
  return Promise.all([loadServers(), loadClientSettings()]);
}
