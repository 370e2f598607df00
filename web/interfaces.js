// The device's interfaces as the host reads them from the kernel: offered to pick where a
// form asks for an interface name, named with their addresses in each server's panel, and
// held against a range before it is sent (the host refuses the same ranges, naming the same
// networks). Where the root does not serve on this machine (the demo) none of this applies.
import * as A from './addr.js';
import { $, confirmAction, h } from './dom.js';
import { hostGet } from './facts.js';

export const ifaces = { status: 'idle', list: [], checked: false };
// Names the person confirmed as planned interfaces, sent with each save of theirs.
const planned = new Set();

export async function loadInterfaces() {
  const got = await hostGet('/webapi/device/interfaces');
  if (!got.ok) {
    ifaces.status = got.status === 404 ? 'unavailable' : 'error';
    return;
  }
  ifaces.status = 'ready';
  ifaces.list = got.data.interfaces ?? [];
  ifaces.checked = Boolean(got.data.checked);
  fillPicker();
}

const byName = (name) => ifaces.list.find((i) => i.name === name);
const networksText = (i) => i.addresses.filter((a) => !a.address.startsWith('fe80:')).map((a) => `${a.address}/${a.prefix}`).join(', ');

// Offered only where the root serves on this machine: a root that only checks (the demo)
// names interfaces of its own.
function fillPicker() {
  const options = !ifaces.checked ? [] : ifaces.list.filter((i) => !i.loopback).map((i) => h('option', { value: i.name, label: `${i.name}${networksText(i) ? ` — ${networksText(i)}` : ''}` }));
  $('if-names').replaceChildren(...options);
}

/** A line for the panel of `ifname`: its addresses, or that it is not on the device. */
export function interfaceNote(ifname) {
  if (ifaces.status !== 'ready' || !ifaces.checked) return null;
  const i = byName(ifname);
  if (!i) return h('p', { className: 'small warning if-note' }, `${ifname} is not an interface of this device${planned.has(ifname) ? ' (planned)' : ''}.`);
  const text = networksText(i);
  return h('p', { className: 'small muted if-note' }, `${i.up ? 'Up' : 'Down'}; ${text ? `addresses ${text}` : 'no address'}.`);
}

/**
 * Why the switched-on IPv4 range begin–end cannot be served on `ifname`, or '': it must lie
 * in one IPv4 network of the interface.
 */
export function rangeProblem(ifname, begin, end) {
  const i = ifaces.checked && byName(ifname);
  const b = A.parseIPv4(begin);
  const e = A.parseIPv4(end);
  if (!i || b === null || e === null) return '';
  const networks = i.addresses.filter((a) => a.family === 4);
  if (!networks.length) return `the range ${begin}–${end} cannot be served on ${ifname}: the interface has no IPv4 address`;
  if (networks.some((a) => {
    const own = A.parseIPv4(a.address);
    return own !== null && A.sameNetwork4(own, b, a.prefix) && A.sameNetwork4(own, e, a.prefix);
  })) return '';
  const names = networks.map((a) => a.network).join(', ');
  return `the range ${begin}–${end} lies outside ${names}, the IPv4 network${networks.length > 1 ? 's' : ''} of ${ifname}`;
}

/**
 * True when a configuration of `ifname` may be sent: it is an interface of the device, the
 * page cannot tell, or the person confirms that it is planned (asked once per name).
 */
export async function confirmInterface(ifname) {
  if (!ifaces.checked || byName(ifname) || planned.has(ifname)) return true;
  const names = ifaces.list.filter((i) => !i.loopback).map((i) => i.name);
  const ok = await confirmAction({
    title: `${ifname} is not an interface of this device`,
    text: `The device has ${names.length ? names.join(', ') : 'no interface but its loopback'}. Store a configuration for ${ifname} anyway, as a planned interface? dnsmasq serves it only once the interface exists.`,
    action: `Keep ${ifname} as planned`,
  });
  if (ok) planned.add(ifname);
  return ok;
}

/** The member that tells the host a save is for a planned interface. */
export const plannedFlag = (ifname) => (planned.has(ifname) && !byName(ifname) ? { planned_interface: true } : {});
