// Settings: per interface the IPv4 and IPv6 server forms and the WPAD URL, adding and deleting
// an interface's configuration, and the device's own DHCP client settings. A form that has
// edits is never rebuilt by a refresh; one without follows what the device holds. Fields with
// no effect in the chosen mode are hidden or switched off, not demanded.
import { $, busy, confirmAction, h, notice, on, onAction, problem, resolve, setFieldError, setFormError } from './dom.js';
import { API, call } from './api.js';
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

function familyForm(ifname, family) {
  const s = state.servers.list.find((x) => x.ifname === ifname) ?? { ifname };
  const fields = family === 4 ? V4_FIELDS : V6_FIELDS;
  const storedPart = family === 4 ? s.ipv4 : s.ipv6;
  const current = { ...(family === 4 ? V4_DEFAULTS : V6_DEFAULTS), ...storedPart };
  if (family === 6 && !storedPart) delete current.prefer_life_time;
  const prefix = `f${++formSeq}`;
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `IPv${family} server of ${ifname}`, dataset: { ifname, kind: String(family) } },
    h('div', { className: 'grid' }, fields.map((def) => control(prefix, def, current[def[0]], family))),
    h('div', { className: 'form-error', role: 'alert', hidden: true }),
    h('div', { className: 'actions' },
      h('button', { type: 'submit', className: 'primary', dataset: { role: 'save' } }, `Save IPv${family}`),
      h('button', { type: 'button', dataset: { action: 'off', role: 'off' } }, `Switch IPv${family} off`),
      h('button', { type: 'button', dataset: { action: 'discard', role: 'discard' }, hidden: true }, 'Discard changes')));
  applyModes(form);
  return { el: form, stored: JSON.stringify(storedPart ?? null), etag: state.servers.etag, dirty: false, family };
}

function wpadForm(ifname) {
  const w = state.servers.wpad.get(ifname) ?? { enable: false, url: '' };
  const prefix = `f${++formSeq}`;
  const form = h('form', { className: 'family', noValidate: true, 'aria-label': `WPAD of ${ifname}`, dataset: { ifname, kind: 'wpad' } },
    h('div', { className: 'grid' },
      control(prefix, ['enable', 'Hand out the WPAD URL', 'check'], w.enable),
      control(prefix, ['url', 'WPAD URL', 'text', { wide: true }], w.url)),
    h('div', { className: 'form-error', role: 'alert', hidden: true }),
    h('div', { className: 'actions' },
      h('button', { type: 'submit', dataset: { role: 'save' } }, 'Save WPAD'),
      h('button', { type: 'button', dataset: { action: 'discard', role: 'discard' }, hidden: true }, 'Discard changes')));
  return { el: form, stored: JSON.stringify(w), dirty: false, family: 'wpad' };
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

/** Rebuilds a form from what is stored, keeping the focus on the same control. */
function rebuild(ifname, kind) {
  const panel = panels.get(ifname);
  const old = panel.forms.get(kind);
  const record = kind === 'wpad' ? wpadForm(ifname) : familyForm(ifname, Number(kind));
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
  for (const ifname of names) {
    let panel = panels.get(ifname);
    if (!panel) {
      panel = buildPanel(ifname);
      panels.set(ifname, panel);
    }
    panel.added = false;
    for (const [kind, record] of panel.forms) {
      if (!record.dirty && record.stored !== storedText(ifname, kind)) rebuild(ifname, kind);
    }
    box.append(panel.el);
  }
  for (const [, panel] of panels) if (panel.added) box.append(panel.el);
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

async function saveFamily(form, enable) {
  const record = recordOf(form);
  const ifname = form.dataset.ifname;
  const family = Number(form.dataset.kind);
  const fields = family === 4 ? V4_FIELDS : V6_FIELDS;
  const errorBox = form.querySelector('.form-error');
  setFormError(errorBox, '');
  const values = readForm(form, fields);
  if (enable !== undefined) values.enable = enable;
  const s = state.servers.list.find((x) => x.ifname === ifname);
  const checked = family === 4 ? checkV4(values, { ifname }) : checkV6(values, { ifname, stored: s?.ipv6 ?? {} });
  if (showErrors(form, fields.filter(([name]) => !form.querySelector(`.field[data-field="${name}"]`)?.hidden), checked.errors)) {
    setFormError(errorBox, 'Nothing was sent: correct the marked fields first.');
    return;
  }
  if (!(await interfaceAllows(form, ifname, family, checked.value))) return;
  const params = { ifname, ...plannedFlag(ifname), [family === 4 ? 'ipv4' : 'ipv6']: checked.value };
  // The newest tag the page holds, as long as this form's part is what it was built from.
  const etag = storedText(ifname, form.dataset.kind) === record.stored ? state.servers.etag : record.etag;
  let done = await call(API.server, 1, 'set', params, { ifMatch: etag ?? undefined });
  if (done.conflict) {
    // Another interface or family changed meanwhile: that is no reason to refuse this one.
    await loadServers();
    if (storedText(ifname, form.dataset.kind) !== record.stored) {
      record.stored = storedText(ifname, form.dataset.kind);
      record.etag = state.servers.etag;
      setFormError(errorBox, `Not saved: the IPv${family} settings of ${ifname} were changed on the device since this form was filled (the overview shows them now). Save again to replace them with yours, or discard your changes to see the device's.`);
      return;
    }
    done = await call(API.server, 1, 'set', params, { ifMatch: state.servers.etag ?? undefined });
  }
  if (!done.ok) {
    setFormError(errorBox, `Not saved. Refused by the device: ${done.message}.`);
    return;
  }
  markDirty(form, false);
  notice(`IPv${family} settings of ${ifname} saved${values.enable === false ? '; the server is off' : ''}.`);
  await loadServers();
  render();
  rerenderOthers();
}

async function saveWpad(form) {
  const ifname = form.dataset.ifname;
  const errorBox = form.querySelector('.form-error');
  setFormError(errorBox, '');
  const enable = form.elements.enable.checked;
  const url = form.elements.url.value.trim();
  let err = '';
  if (enable && !/^https?:\/\/[^\s,]+$/i.test(url)) err = 'An http:// or https:// URL without spaces or commas.';
  if (showErrors(form, [['url']], { url: err })) return;
  const done = await call(API.wpad, 1, 'set', { ifname, enable, url });
  if (!done.ok) {
    setFormError(errorBox, `Not saved. Refused by the device: ${done.message}.`);
    return;
  }
  markDirty(form, false);
  notice(`WPAD of ${ifname} saved.`);
  await loadServers();
  render();
  rerenderOthers();
}

function onSubmit(e) {
  const form = e.target.closest('form.family');
  if (!form) return;
  e.preventDefault();
  const button = form.querySelector('[data-role=save]');
  busy(button, 'Saving…', () => (form.dataset.kind === 'wpad' ? saveWpad(form) : saveFamily(form, undefined)));
}

function onOff(button) {
  const form = button.closest('form');
  busy(button, 'Switching off…', () => saveFamily(form, false));
}

function onDiscard(button) {
  const form = button.closest('form');
  markDirty(form, false);
  rebuild(form.dataset.ifname, form.dataset.kind);
  panels.get(form.dataset.ifname).forms.get(form.dataset.kind).el.querySelector('[data-role=save]').focus();
}

async function deleteConfig(button) {
  const ifname = button.closest('section').dataset.ifname;
  const ok = await confirmAction({
    title: `Delete the configuration of ${ifname}?`,
    text: `The DHCP server of ${ifname} stops handing out addresses; its IPv4 and IPv6 settings are deleted.`,
    action: `Delete the configuration of ${ifname}`,
  });
  if (!ok) return;
  const done = await call(API.server, 1, 'delete', { ifname });
  if (!done.ok) {
    problem(`delete-${ifname}`, `The configuration of ${ifname} was not deleted: ${done.message}.`);
    return;
  }
  resolve(`delete-${ifname}`);
  const panel = panels.get(ifname);
  for (const record of panel?.forms.values() ?? []) record.dirty = false;
  notice(`The configuration of ${ifname} was deleted.`);
  await loadServers();
  render();
  rerenderOthers();
  $('add-ifname').focus();
}

function onDelete(button) {
  busy(button, 'Deleting…', () => deleteConfig(button));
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
    const done = await call(DC_APIS[f], 1, 'set', { ifname, [f]: value });
    setFieldError(input, done.ok ? '' : `Not saved. Refused by the device: ${done.message}.`);
    if (done.ok) {
      dc.loaded[f] = value;
      saved++;
    } else {
      failed++;
    }
  }
  if (failed) setFormError($('dc-error'), `${failed} setting(s) were not saved; see the marked fields.`);
  else notice(saved ? `DHCP client settings of ${ifname} saved.` : 'Nothing changed: the form holds what the device has stored.');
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
  onAction(box, { off: onOff, discard: onDiscard, delete: onDelete });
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
