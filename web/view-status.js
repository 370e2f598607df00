// The DHCP service's state, shown above every view: switched on or off, whether dnsmasq runs
// (the host's own check), the result of the last check and of the last change or restart with
// its reason, a restart, and the last lines of dnsmasq's log. Read from the host every 5 s
// while the page is shown and auto-refreshes, so a dnsmasq that stopped is shown down within
// one reading.
import { $, busy, h, notice, on, onAction, problem, resolve } from './dom.js';
import { hostGet, hostPost } from './facts.js';

const POLL_MS = 5000;
const LOG_LINES = 50;

export const service = { status: 'idle', data: null, error: '', log: null, logOpen: false };
let afterChange = () => {};

/** Sets what re-renders the views once the state changed (the overview's badges follow it). */
export function setAfterChange(fn) {
  afterChange = fn;
}

/**
 * What a switched-on server's badge says: 'served' (dnsmasq runs), 'down' (it does not),
 * 'checked' (a root that only checks its configuration, the demo), or null while unknown.
 */
export function servedState() {
  if (service.status !== 'ready') return null;
  const d = service.data;
  if (d.mode === 'check') return 'checked';
  return d.served ? 'served' : 'down';
}

const time = (unix) => new Date(unix * 1000).toLocaleTimeString();
// The host names a change by its API group and method.
const CHANGES = {
  'DHCPServer set': 'server settings saved',
  'DHCPServer delete': 'server configuration deleted',
  'Reservation set': 'reservations saved',
  'WPAD set': 'WPAD saved',
  'ClientList delete_devices': 'leases removed',
  restart: 'restart',
  block: 'device blocked',
  unblock: 'device unblocked',
};

export async function loadService() {
  const before = JSON.stringify([service.status, service.data?.served, service.data?.mode]);
  const got = await hostGet('/webapi/device/service');
  if (got.ok) {
    service.status = 'ready';
    service.data = got.data;
  } else {
    // A host without these paths shows no bar, nor one that waits for the token (the page
    // asks for it); one that did not answer says so.
    service.status = got.status === 404 ? 'unavailable' : got.status === 401 ? 'idle' : 'error';
    service.error = got.message;
  }
  render();
  if (service.logOpen) await loadLog();
  if (JSON.stringify([service.status, service.data?.served, service.data?.mode]) !== before) afterChange();
}

async function loadLog() {
  const got = await hostGet(`/webapi/device/log?lines=${LOG_LINES}`);
  service.log = got.ok ? got.data : { source: 'error', name: got.message, lines: [] };
  renderLog();
}

function headline(d) {
  if (d.mode === 'check') return ['neutral', 'Check mode: configurations are checked with dnsmasq; no DHCP server is started on this root.'];
  if (!d.configured) return ['offline', 'DHCP is switched off: no device gets an address from this device.'];
  if (d.running) return ['online', `DHCP is running (dnsmasq, process ${d.pid}).`];
  return ['down', 'DHCP is switched on but not running: no device gets an address until it is restarted.'];
}

function details(d) {
  const lines = [];
  if (d.last_check && !d.last_check.passed) {
    lines.push(h('p', { className: 'small warning' }, `The configuration checked at ${time(d.last_check.at)} was refused: ${d.last_check.reason}. The one before stays in force.`));
  }
  const a = d.last_apply;
  if (a) {
    const what = `Last change (${CHANGES[a.what] ?? a.what}) at ${time(a.at)}`;
    lines.push(h('p', { className: `small ${a.ok ? 'muted' : 'warning'}` },
      a.ok ? `${what}: applied.` : `${what}: not applied${a.reason ? `: ${a.reason}` : ''}.`));
  }
  return lines;
}

function renderLog() {
  const box = $('service-log');
  box.hidden = !service.logOpen;
  if (!service.logOpen) return;
  const log = service.log;
  if (!log) {
    box.replaceChildren(h('p', { className: 'muted small', role: 'status' }, 'Reading the log…'));
    return;
  }
  const title = log.source === 'journal' ? `The last lines of the journal of ${log.name}`
    : log.source === 'file' ? `The last lines of ${log.name}` : 'dnsmasq’s log';
  const text = log.lines.join('\n');
  // The same lines again leave the box as it is, scrolled where the person left it.
  if (log.lines.length && box.querySelector('.log pre')?.textContent === text) return;
  // The box shows its end, the newest lines, and keeps it in view (column-reverse).
  const body = log.lines.length ? h('div', { className: 'log', tabIndex: 0, role: 'log', 'aria-label': title }, h('pre', {}, text))
    : h('p', { className: 'muted small' }, log.source === 'none' || log.source === 'error' ? `No log to show: ${log.name}.` : 'The log is empty.');
  box.replaceChildren(h('h3', { className: 'small' }, title), body);
}

export function render() {
  const bar = $('service-bar');
  bar.hidden = service.status === 'unavailable' || service.status === 'idle';
  if (bar.hidden) return;
  if (service.status === 'error') {
    $('service-text').replaceChildren(h('span', { className: 'dot offline', 'aria-hidden': 'true' }), `Could not read the state of the DHCP service: ${service.error}.`);
    $('service-more').replaceChildren();
    bar.dataset.state = 'unknown';
    return;
  }
  const [kind, text] = headline(service.data);
  bar.dataset.state = kind;
  $('service-text').replaceChildren(h('span', { className: `dot ${kind}`, 'aria-hidden': 'true' }), text);
  $('service-more').replaceChildren(...details(service.data));
  $('service-restart').classList.toggle('primary', kind === 'down');
  $('service-log-toggle').textContent = service.logOpen ? 'Hide the log' : 'Show the log';
  $('service-log-toggle').setAttribute('aria-expanded', String(service.logOpen));
  renderLog();
}

async function restart() {
  const got = await hostPost('/webapi/device/restart', {});
  if (!got.ok) problem('restart', `DHCP was not restarted: ${got.message}.`);
  else if (!got.data.ok) problem('restart', `DHCP was not restarted: ${got.data.reason || 'the service script failed'}.`);
  else {
    resolve('restart');
    notice(got.data.running ? 'DHCP restarted: dnsmasq is running.' : 'The configuration was applied; dnsmasq does not run (switched off, check mode or no interface to serve).');
  }
  await loadService();
}

function toggleLog() {
  service.logOpen = !service.logOpen;
  service.log = null;
  render();
  if (service.logOpen) loadLog();
}

let timer = 0;
export function setUp() {
  onAction($('service-bar'), {
    'service-restart': (button) => busy(button, 'Restarting…', restart),
    'service-log': toggleLog,
  });
  clearInterval(timer);
  // Read while the page is shown and its auto-refresh runs, as the lists are.
  timer = setInterval(() => {
    if (!document.hidden && $('auto-refresh').checked) loadService();
  }, POLL_MS);
  on(document, 'visibilitychange', () => {
    if (!document.hidden) loadService();
  });
}
