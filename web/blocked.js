// Blocked devices: a MAC address the host keeps from getting any lease (reserved or not) until
// it is unblocked. "Block" sits beside a client's and a reservation's other actions; the
// Clients view lists the blocked devices with "Unblock". A block removes the lease the device
// holds now, so it is off the network at its next request.
import * as A from './addr.js';
import { $, busy, confirmAction, count, h, notice, onAction, problem, resolve } from './dom.js';
import { hostGet, hostPost } from './facts.js';

export const blocked = { status: 'idle', byMac: new Map() };
let afterChange = async () => {};

/** Sets what runs after a block or an unblock (the lists read again and shown). */
export function setAfterBlock(fn) {
  afterChange = fn;
}

export async function loadBlocked() {
  const got = await hostGet('/webapi/device/blocked');
  if (!got.ok) {
    // A host without these paths has no blocks: its views show no such buttons.
    blocked.status = got.status === 404 ? 'unavailable' : 'error';
    refreshControls();
    return;
  }
  blocked.status = 'ready';
  blocked.byMac = new Map(got.data.blocked.map((b) => [b.mac, b]));
  renderBlocked();
  refreshControls();
}

/**
 * "Block" (or "Unblock") for the device with identifier `id`, when it is a MAC address. Before
 * the list was read a view may already show its rows: they get "Block", set right once it is.
 */
export function blockControl(id, name) {
  if (blocked.status === 'unavailable' || !A.isMac(id)) return null;
  const mac = A.canonicalMac(id);
  const label = name || mac;
  return blocked.byMac.has(mac)
    ? h('button', { type: 'button', dataset: { action: 'unblock', mac, name: name || '' }, 'aria-label': `Unblock ${label}` }, 'Unblock')
    : h('button', { type: 'button', dataset: { action: 'block', mac, name: name || '' }, 'aria-label': `Block ${label}` }, 'Block');
}

// The buttons the views show follow a change at once, whether or not a view rebuilds its rows
// (the reservation table keeps its rows while nothing of them changed).
function refreshControls() {
  for (const button of document.querySelectorAll('main [data-action=block][data-mac], main [data-action=unblock][data-mac]')) {
    if (button.closest('#blocked-panel')) continue;
    const fresh = blockControl(button.dataset.mac, button.dataset.name);
    if (!fresh) button.remove();
    else if (fresh.dataset.action !== button.dataset.action) {
      const focused = document.activeElement === button;
      button.replaceWith(fresh);
      if (focused) fresh.focus();
    }
  }
}

async function block(button) {
  const { mac, name } = button.dataset;
  const label = name ? `${name} (${mac})` : mac;
  const confirmed = await confirmAction({
    title: `Block ${label}?`,
    text: 'The device gets no address from this device, reserved or not, until you unblock it. A lease it holds now is removed.',
    action: 'Block the device',
  });
  if (!confirmed) return;
  await busy(button, 'Blocking…', async () => {
    const got = await hostPost('/webapi/device/block', { mac, name: name.slice(0, 64) });
    if (!got.ok) {
      problem(`block-${mac}`, `${label} was not blocked: ${got.message}.`);
      return;
    }
    resolve(`block-${mac}`);
    notice(got.data.lease_removed || !got.data.changed ? `Blocked ${label}: it gets no lease.` : `Blocked ${label}; its present lease could not be removed (${got.data.lease_reason || 'the removal failed'}), so it keeps it until it ends.`);
    await loadBlocked();
    await afterChange();
  });
}

async function unblock(button) {
  const { mac } = button.dataset;
  await busy(button, 'Unblocking…', async () => {
    const got = await hostPost('/webapi/device/unblock', { mac });
    if (!got.ok) {
      problem(`block-${mac}`, `${mac} is still blocked: ${got.message}.`);
      return;
    }
    resolve(`block-${mac}`);
    notice(`${mac} is no longer blocked: it gets a lease at its next request.`);
    await loadBlocked();
    await afterChange();
  });
}

export const blockActions = { block, unblock };

/** The Clients view's list of blocked devices. */
export function renderBlocked() {
  const box = $('blocked-panel');
  box.hidden = blocked.status !== 'ready' || blocked.byMac.size === 0;
  if (box.hidden) return;
  const rows = [...blocked.byMac.values()].map((b) => h('tr', {},
    h('td', { dataset: { label: 'MAC address' }, className: 'mono' }, b.mac),
    h('td', { dataset: { label: 'Name' } }, b.name || h('span', { className: 'muted' }, '—')),
    h('td', { dataset: { label: 'Blocked since' } }, b.since ? new Date(b.since * 1000).toLocaleString() : '—'),
    h('td', { className: 'actions' }, h('button', { type: 'button', dataset: { action: 'unblock', mac: b.mac }, 'aria-label': `Unblock ${b.name || b.mac}` }, 'Unblock'))));
  $('blocked-title').textContent = `Blocked devices (${count(blocked.byMac.size)})`;
  $('blocked-rows').replaceChildren(...rows);
}

export function setUp() {
  onAction($('blocked-panel'), blockActions);
}
