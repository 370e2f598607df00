// One device's history, on demand: its manufacturer, its first and latest lease record, and the
// addresses and host names it held, from the host's history store. The history stays when a
// lease is removed; "Forget" removes it on purpose.
import { $, busy, h, notice, on } from './dom.js';
import { facts, hostGet, hostPost } from './facts.js';

const when = (t) => (t ? new Date(t * 1000).toLocaleString() : '—');

export function vendorText(f) {
  if (!f) return '';
  if (f.private_address) return 'Private address';
  return f.vendor ?? 'Unknown';
}

/** Opens the history of `identifier` in the device dialog; focus goes back to `from` after. */
export async function openDevice(identifier, from) {
  const dialog = $('device-dialog');
  const body = $('device-body');
  $('device-title').textContent = `Device ${identifier}`;
  body.replaceChildren(h('p', { className: 'muted loading', role: 'status' }, 'Loading its history…'));
  $('device-forget').hidden = true;
  on(dialog, 'close', () => from?.focus(), { once: true });
  dialog.showModal();
  const got = await hostGet(`/webapi/facts/device?identifier=${encodeURIComponent(identifier)}`);
  if (!got.ok) {
    body.replaceChildren(h('p', {}, got.status === 404 ? 'The device keeps no history of this client yet.' : `Could not read its history: ${got.message}.`));
    return;
  }
  const d = got.data;
  const rows = (d.holdings ?? []).map((x) => h('tr', {},
    h('td', { className: 'mono', dataset: { label: 'Address' } }, x.address),
    h('td', { dataset: { label: 'Host name' } }, x.hostname || h('span', { className: 'muted' }, '—')),
    h('td', { dataset: { label: 'Interface' } }, x.ifname),
    h('td', { dataset: { label: 'First' } }, when(x.first_seen)),
    h('td', { dataset: { label: 'Latest lease record' } }, when(x.last_seen))));
  body.replaceChildren(
    h('dl', { className: 'facts' },
      h('dt', {}, 'Manufacturer'), h('dd', {}, vendorText(d)),
      h('dt', {}, 'First seen'), h('dd', {}, when(d.first_seen)),
      // The history store's newest lease record of the device: not a sighting on the link.
      h('dt', {}, 'Latest lease record'), h('dd', {}, when(d.last_seen))),
    h('h3', { className: 'small', id: 'device-held' }, 'Addresses and host names it held'),
    h('div', { className: 'table-wrap' }, h('table', { className: 'data', 'aria-labelledby': 'device-held' },
      h('thead', {}, h('tr', {}, ...['Address', 'Host name', 'Interface', 'First', 'Latest lease record'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows))));
  // A fresh button each time, so that no earlier device's handler is left on it.
  const button = $('device-forget').cloneNode(true);
  $('device-forget').replaceWith(button);
  button.hidden = false;
  on(button, 'click', () => busy(button, 'Forgetting…', async () => {
    if ((await hostPost('/webapi/facts/forget', { identifier })).ok) {
      facts.version++;
      dialog.close();
      notice(`The history of ${identifier} is forgotten.`);
    } else {
      body.prepend(h('p', { className: 'field-error', role: 'alert' }, 'The device could not forget it.'));
    }
  }));
}
