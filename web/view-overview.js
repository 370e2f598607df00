// Overview: per interface the IPv4 and IPv6 server, the WPAD URL and how full each pool is.
import * as A from './addr.js';
import { $, count, h, percentOf } from './dom.js';
import { isLive, loadClients, loadReservations, loadServers, state } from './state.js';
import { shownAddress } from './checks.js';
import { facts as hostFacts, factsOf, hostGet } from './facts.js';
import { usageChart } from './chart.js';
import { servedState } from './view-status.js';

// Pool usage over time, from the host's history: the last 24 hours (5-minute steps) and 7
// days (hourly), with the host's count of the pool now. Read once a minute per pool, and
// again (at most every 5 s) once the leases or reservations the page knows changed, so the
// bar follows them.
const HISTORY_MS = 60000;
const CHANGED_MS = 5000;
const histories = new Map();

// Keyed by the range too: after a range change the chart is read again for the new size.
function poolHistory(ifname, family, range) {
  const key = `${ifname}|${family}|${range}`;
  const known = histories.get(key);
  const seen = `${state.clients.version}|${state.reservations.version}`;
  const age = known ? Date.now() - known.at : Infinity;
  if (known && age < HISTORY_MS && (known.seen === seen || age < CHANGED_MS)) return known;
  const now = Math.floor(Date.now() / 1000);
  // What was read before stays shown until the new answer is in.
  const entry = { at: Date.now(), seen, now: known?.now ?? now, day: known?.day ?? null, week: known?.week ?? null, current: known?.current ?? null };
  histories.set(key, entry);
  const ask = (since, step) => hostGet(`/webapi/facts/pool?ifname=${encodeURIComponent(ifname)}&family=${family}&since=${since}&step=${step}`);
  Promise.all([ask(now - 86400, 300), ask(now - 7 * 86400, 3600)]).then(([day, week]) => {
    entry.now = now;
    entry.day = day.ok ? day.data.samples : [];
    entry.week = week.ok ? week.data.samples : [];
    // The host's own count of the pool now, when it gives one (null while it cannot read its
    // files): the bar and the charts show it.
    const d = day.ok ? day.data : {};
    if (Number.isSafeInteger(d.used) && Number.isSafeInteger(d.size)) {
      const known = (n) => (Number.isSafeInteger(n) ? n : undefined);
      entry.current = { used: BigInt(d.used), size: BigInt(d.size), leased: known(d.leased), reserved: known(d.reserved) };
    }
    if (!$('view-overview').hidden) render();
  });
  return entry;
}

/** The charts of a pool, ending at `usage`: the figure the bar shows now. */
function historyCharts(h24, usage) {
  if (!h24) return null;
  if (!h24.day) return h('p', { className: 'muted small', role: 'status' }, 'Loading the pool history…');
  const now = [Math.floor(Date.now() / 1000), Number(usage.used), Number(usage.size)];
  return h('div', { className: 'charts' },
    usageChart('Last 24 hours', [...h24.day, now], h24.now - 86400, now[0]),
    usageChart('Last 7 days', [...h24.week, now], h24.now - 7 * 86400, now[0]));
}

/** The pool's history from the host, when it keeps one; null otherwise. */
const historyOf = (ifname, family, range) => (hostFacts.status === 'ready' && hostFacts.history ? poolHistory(ifname, family, range) : null);

export const V6_MODES = {
  'ra-only': 'Router advertisements only',
  'ra-stateless': 'Stateless (addresses by SLAAC, settings by DHCPv6)',
  stateful: 'Stateful (addresses from the range)',
};

export function load() {
  return Promise.all([loadServers(), loadClients(), loadReservations()]);
}

/**
 * Addresses inside [begin, end] (sort keys) that leases of the interface or reservations
 * hold, and how many of its clients are online. The host's own count (`current`), when it
 * gives one, is the figure shown: the same one its charts and metrics carry.
 */
function poolUsage(ifname, begin, end, size, current) {
  const now = Date.now();
  const inRange = (k) => k >= begin && k <= end;
  const leased = new Set();
  let online = 0;
  for (const c of state.clients.rows) {
    if (c.ifname !== ifname || !inRange(c.ipKey)) continue;
    if (isLive(c, now)) leased.add(c.ipKey);
    if (factsOf(c)?.presence === 'online') online++;
  }
  if (current && current.size === size) return { ...current, online, byHost: true };
  const reserved = new Set();
  for (const r of state.reservations.rows) {
    const k = A.addressSortKey(r.ip.trim());
    if (inRange(k)) reserved.add(k);
  }
  const used = new Set([...leased, ...reserved]);
  return { leased: leased.size, reserved: reserved.size, used: BigInt(used.size), size, online };
}

function usageBar(label, usage) {
  const share = percentOf(usage.used, usage.size);
  const level = share.value >= 90 ? 'crit' : share.value >= 80 ? 'warn' : 'fine';
  const size = usage.size <= BigInt(Number.MAX_SAFE_INTEGER) ? count(Number(usage.size)) : usage.size.toString();
  const text = `${count(Number(usage.used))} of ${size} addresses in use (${share.text})`;
  const fill = h('span', {});
  fill.style.width = `${Math.min(100, share.value)}%`;
  const split = usage.leased !== undefined && usage.reserved !== undefined ? `${count(usage.leased)} leased, ${count(usage.reserved)} reserved inside the range` : '';
  const online = hostFacts.status === 'ready' ? `${count(usage.online)} online now` : '';
  return h('div', { className: 'usage' },
    h('div', { className: 'usage-label' }, h('span', {}, label), h('span', { className: 'usage-figure' }, text)),
    h('div', {
      className: `bar ${level}`, role: 'meter', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(Math.min(100, share.value)), 'aria-valuetext': text,
    }, fill),
    h('p', { className: 'muted small' }, [split, online].filter(Boolean).join(' · ')));
}

export function facts(rows) {
  return h('dl', { className: 'facts' }, rows.filter(Boolean).flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

// "On" is switched on and served: a switched-on server whose dnsmasq does not run says so.
function onOff(on) {
  if (on && servedState() === 'down') return h('span', { className: 'badge down', title: 'Switched on, but dnsmasq is not running' }, 'Not running');
  return h('span', { className: `badge ${on ? 'on' : 'off'}` }, on ? 'On' : 'Off');
}

function v4Facts(s) {
  const v = s.ipv4;
  const dns = [v.dns1, v.dns2].map((d) => shownAddress(d, 4)).filter(Boolean).join(', ');
  const parts = [h('h4', {}, 'IPv4 ', onOff(v.enable)),
    facts([
      ['Range', `${v.begin} – ${v.end} /${v.prefix}`],
      ['Lease time', A.formatDuration(v.lease)],
      ['Router', v.gateway],
      ['DNS', v.use_host_dns ? 'this device' : dns || '—'],
      ['Domain', v.domain || '—'],
    ])];
  const b = A.parseIPv4(v.begin);
  const e = A.parseIPv4(v.end);
  if (b !== null && e !== null && b <= e) {
    const history = v.enable ? historyOf(s.ifname, 4, `${v.begin}-${v.end}`) : null;
    const usage = poolUsage(s.ifname, A.addressSortKey(v.begin), A.addressSortKey(v.end), BigInt(e - b + 1), history?.current);
    parts.push(usageBar(`IPv4 pool of ${s.ifname}`, usage), historyCharts(history, usage));
  }
  return parts;
}

function v6Facts(s) {
  const v = s.ipv6;
  const dns = [v.dns1, v.dns2].map((d) => shownAddress(d, 6)).filter(Boolean).join(', ');
  const stateful = v.type === 'stateful';
  const parts = [h('h4', {}, 'IPv6 ', onOff(v.enable)),
    facts([
      ['Mode', V6_MODES[v.type] ?? v.type],
      ['Prefix', `${v.prefix}/64`],
      stateful && ['Range', `${v.begin} – ${v.end}`],
      ['Valid lifetime', A.formatDuration(v.valid_life_time)],
      shownAddress(v.gateway, 6) && ['Router', v.gateway],
      ['DNS', v.use_host_dns ? 'this device' : dns || '—'],
    ])];
  const b = A.parseIPv6(v.begin);
  const e = A.parseIPv6(v.end);
  if (stateful && b !== null && e !== null && b <= e) {
    const history = v.enable ? historyOf(s.ifname, 6, `${v.begin}-${v.end}`) : null;
    const usage = poolUsage(s.ifname, A.addressSortKey(v.begin), A.addressSortKey(v.end), e - b + 1n, history?.current);
    parts.push(usageBar(`IPv6 pool of ${s.ifname}`, usage), historyCharts(history, usage));
  }
  return parts;
}

function card(s) {
  const w = state.servers.wpad.get(s.ifname);
  return h('article', { className: 'card' }, h('h3', {}, s.ifname),
    s.ipv4 ? v4Facts(s) : null,
    s.ipv6 ? v6Facts(s) : null,
    w ? facts([['WPAD', w.enable ? w.url || '(no URL)' : 'off']]) : null);
}

/** A view's place holder while its data loads or when it could not be read. */
export function loadState(set, what, retryAction) {
  if (set.status === 'loading' || set.status === 'idle') return h('p', { className: 'muted loading', role: 'status' }, `Loading ${what}…`);
  if (set.status === 'error') {
    return h('div', { className: 'form-error load-error', role: 'alert' },
      set.signedOut ? `${set.error}. ` : `Could not read ${what}: ${set.error}. `,
      h('button', { type: 'button', dataset: { action: retryAction } }, set.signedOut ? 'Sign in' : 'Try again'));
  }
  return null;
}

export function render() {
  const box = $('overview-cards');
  const waiting = loadState(state.servers, 'the server settings', 'retry-overview');
  if (waiting) {
    box.replaceChildren(waiting);
    return;
  }
  if (state.servers.list.length === 0) {
    box.replaceChildren(h('p', { className: 'muted' }, 'No interface has a DHCP server configuration yet. Add one under Settings.'));
    return;
  }
  box.replaceChildren(...state.servers.list.map(card));
}
