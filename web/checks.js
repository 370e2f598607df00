// The checks the page makes before it sends anything: a reservation against the configured
// subnets, the live clients and the other reservations; the server forms against their own
// fields and the other interfaces. Each check answers errors (the form is not sent) and
// warnings (it is) per field, in words a person can act on.
import * as A from './addr.js';
import { count } from './dom.js';
import { idNormOf } from './clientrows.js';
import { state } from './state.js';

const UINT32_MAX = 4294967295;
export const MAX_SECONDS = 2147483647;
// The shortest lease dnsmasq gives (it raises a shorter one to this): the page refuses less.
const MIN_LEASE = 120;

/** The configured subnets of a family, each {ifname, contains(key), special(key)}. */
function subnets(family, servers) {
  const out = [];
  for (const s of servers) {
    if (family === 4 && s.ipv4) {
      const begin = A.parseIPv4(s.ipv4.begin);
      const prefix = Number(s.ipv4.prefix);
      if (begin === null || !(prefix >= 1 && prefix <= 32)) continue;
      const { network, broadcast } = A.network4(begin, prefix);
      const special = new Map();
      if (prefix <= 30) {
        special.set(network, 'the network address');
        special.set(broadcast, 'the broadcast address');
      }
      const gw = A.parseIPv4(s.ipv4.gateway);
      if (gw !== null) special.set(gw, 'the router address');
      const dns = [s.ipv4.dns1, s.ipv4.dns2].map(A.parseIPv4).filter((d) => d !== null && d !== 0);
      out.push({
        ifname: s.ifname, label: `${A.formatIPv4(network)}/${prefix}`,
        contains: (v) => v >= network && v <= broadcast,
        special: (v) => special.get(v),
        dns: (v) => dns.includes(v),
      });
    } else if (family === 6 && s.ipv6) {
      const prefix = A.parseIPv6(s.ipv6.prefix);
      if (prefix === null) continue;
      const gw = A.parseIPv6(s.ipv6.gateway);
      const dns = [s.ipv6.dns1, s.ipv6.dns2].map(A.parseIPv6).filter((d) => d !== null && d !== 0n);
      out.push({
        ifname: s.ifname, label: `${s.ipv6.prefix}/64`,
        contains: (v) => A.sameNetwork6(prefix, v),
        special: (v) => (v === (prefix >> 64n) << 64n ? 'the network\'s own address (the subnet-router address)' : gw !== null && gw !== 0n && v === gw ? 'the router address' : undefined),
        dns: (v) => dns.includes(v),
      });
    }
  }
  return out;
}

const who = (x) => (x.hostname ? `${x.hostname} (${x.id ?? x.clid})` : (x.id ?? x.clid));

/**
 * Checks one reservation as typed. `ctx`: `others`, the other reservations it will be stored
 * with; `client`, the client it is made for (the reserve dialog), which fixes the family and
 * the interface; `full`, whether to check it against the subnets and the live clients (a
 * reservation stored earlier and left unchanged is not refused for what changed since).
 * Answers {errors, warnings} by field and the element to send.
 */
export function checkReservation(id, ip, hostname, ctx = {}) {
  const { others = [], client = null, full = true } = ctx;
  const servers = ctx.servers ?? state.servers.list;
  const errors = {};
  const warnings = {};
  const addr = ip.trim();
  const key = A.addressKey(addr);
  let identifier = id.trim();
  if (!addr) errors.ip = 'Enter the address to reserve.';
  else if (!key) errors.ip = `"${addr}" is not an IPv4 or IPv6 address.`;
  const family = key?.family ?? client?.family ?? 4;

  if (!identifier) {
    errors.id = 'Enter the MAC address or client identifier.';
  } else if (family === 6) {
    if (A.canonicalMac(identifier) && !A.isClientId(identifier)) {
      errors.id = 'DHCPv6 clients are known by their DUID, not by their MAC address: an IPv6 reservation of a MAC never matches. Use the client identifier (DUID) the client list shows.';
    } else if (A.isMac(identifier)) {
      errors.id = 'This is a MAC address. DHCPv6 clients are known by their DUID, not by their MAC: an IPv6 reservation of a MAC never matches. Use the client identifier (DUID) the client list shows.';
    } else if (!A.isClientId(identifier)) {
      errors.id = 'An IPv6 reservation needs a client identifier (DUID): hexadecimal pairs joined by ":".';
    }
  } else {
    const mac = A.canonicalMac(identifier);
    if (mac) identifier = mac;
    else if (key) errors.id = 'An IPv4 reservation needs a MAC address such as 02:00:00:12:34:56.';
  }
  const name = hostname.trim();
  if (!A.isHostName(name)) errors.hostname = 'Use letters, digits and "-", in labels joined by "."; the last label not all digits.';

  if (key && client && client.family !== key.family) {
    errors.ip = `This client got its lease over IPv${client.family}: reserve an IPv${client.family} address for it.`;
  }
  if (key && !errors.ip && full) {
    const value = key.family === 4 ? Number(key.value) : key.value;
    const nets = subnets(key.family, servers).filter((n) => !client?.ifname || n.ifname === client.ifname);
    const net = nets.find((n) => n.contains(value));
    if (!net) {
      const where = client?.ifname ? ` of ${client.ifname}` : '';
      errors.ip = nets.length
        ? `${addr} lies outside every configured IPv${key.family} subnet${where} (${nets.map((n) => n.label).join(', ')}): the server never hands it out.`
        : `No IPv${key.family} subnet is configured${where}: the server never hands out ${addr}.`;
    } else if (net.special(value)) {
      errors.ip = `${addr} is ${net.special(value)} of ${net.ifname}'s network ${net.label}: no client can have it.`;
    } else if (net.dns(value)) {
      warnings.ip = `${addr} is a DNS server ${net.ifname} hands out: reserve it only for that server.`;
    }
    const holder = state.clients.byIp.get(A.addressSortKey(addr));
    if (!errors.ip && holder && idNormOf(holder) !== A.normalizeId(identifier) && holder.deadline !== null && holder.deadline + 60000 > Date.now()) {
      errors.ip = `${addr} is leased to ${who(holder)} now: choose another address, or remove that lease first.`;
    }
  }
  if (key && !errors.ip) {
    const sortKey = A.addressSortKey(addr);
    const twin = others.find((r) => A.addressSortKey(r.ip.trim()) === sortKey);
    if (twin) errors.ip = `${addr} is already reserved for ${who(twin)}.`;
  }
  if (identifier && !errors.id && key) {
    const norm = A.normalizeId(identifier);
    const twin = others.find((r) => A.normalizeId(r.id) === norm && A.addressKey(r.ip.trim())?.family === key.family);
    if (twin) errors.id = `${identifier} already has an IPv${key.family} reservation (${twin.ip.trim()}): one reservation per client and family.`;
  }
  if (name && !errors.hostname) {
    const lower = name.toLowerCase();
    const twin = others.find((r) => r.hostname.trim().toLowerCase() === lower);
    if (twin) warnings.hostname = `The host name ${name} is also given to ${twin.id} (${twin.ip.trim()}): names that resolve to two clients confuse DNS.`;
  }
  const element = family === 6 ? { clid: identifier, ip: addr, hostname: name } : { mac: identifier, ip: addr, hostname: name };
  return { errors, warnings, element, family, key };
}

// ---------------------------------------------------------------- server forms

export const UNITS = [['1', 'seconds'], ['60', 'minutes'], ['3600', 'hours'], ['86400', 'days']];

/** The largest unit that divides a number of seconds: [count, unit seconds]. */
export function inUnits(seconds) {
  const s = Number(seconds);
  for (const [size] of [...UNITS].reverse()) {
    if (s > 0 && s % Number(size) === 0) return [String(s / Number(size)), size];
  }
  return [String(seconds ?? ''), '1'];
}

/**
 * A whole number of `unit` seconds typed as `text`, as seconds: {value} or {error}. Words,
 * units typed into the number, exponents, fractions and values past the 32-bit counters the
 * device keeps are refused with what to type instead.
 */
export function readSeconds(text, unit, { min = 1, max = MAX_SECONDS, what = 'the time' } = {}) {
  const t = String(text).trim();
  const unitName = UNITS.find(([size]) => size === String(unit))?.[1] ?? 'seconds';
  if (t === '') return { error: `Enter ${what}.` };
  if (/^\d+(\.\d+)?\s*[a-z]+$/i.test(t) && !/e\d/i.test(t)) return { error: `Enter a number alone ("${t}" holds a unit): the unit is chosen beside it.` };
  if (/^[\d.]+e[+-]?\d+$/i.test(t)) return { error: `Enter the number in digits, without an exponent ("${t}").` };
  if (!/^\d+$/.test(t)) return { error: `Enter a whole number of ${unitName}.` };
  const n = Number(t);
  const seconds = n * Number(unit);
  if (n > UINT32_MAX || seconds > max) return { error: `At most ${count(max)} seconds (${A.formatDuration(max)}); ${t} ${unitName} is more.` };
  if (seconds < min) return { error: `At least ${A.formatDuration(min)}.` };
  return { value: seconds };
}

const noAddress = (text, family) => text === '' || (family === 4 ? text === '0.0.0.0' : A.parseIPv6(text) === 0n);

/** An address as the form shows it: a stored "0.0.0.0" or "::" meaning none shows empty. */
export function shownAddress(text, family) {
  return noAddress(String(text ?? ''), family) ? '' : String(text);
}

/** The IPv4 settings as the API takes them, or the errors per field. */
export function checkV4(v, { ifname, servers = state.servers.list }) {
  const errors = {};
  const addr = {};
  const optional = new Set(['dns2']);
  const skipped = new Set(v.use_host_dns ? ['dns1', 'dns2'] : []);
  for (const name of ['begin', 'end', 'gateway', 'dns1', 'dns2']) {
    if (skipped.has(name) || (optional.has(name) && noAddress(v[name], 4))) continue;
    addr[name] = A.parseIPv4(v[name]);
    if (addr[name] === null) errors[name] = v[name] ? `"${v[name]}" is not an IPv4 address.` : 'Enter an IPv4 address.';
  }
  const prefixOk = /^\d+$/.test(v.prefix) && Number(v.prefix) >= 1 && Number(v.prefix) <= 31;
  if (!prefixOk) errors.prefix = 'A prefix length from 1 to 31.';
  const lease = readSeconds(v.lease, v.lease_unit, { min: MIN_LEASE, what: 'the lease time' });
  if (lease.error) errors.lease = lease.error;
  const prefix = Number(v.prefix);
  if (!errors.begin && !errors.end) {
    if (addr.begin > addr.end) errors.end = 'The last address comes before the first.';
    else if (prefixOk && !A.sameNetwork4(addr.begin, addr.end, prefix)) errors.end = `The range leaves the /${prefix} network of its first address.`;
  }
  if (prefixOk && !errors.begin) {
    const { network, broadcast } = A.network4(addr.begin, prefix);
    const net = `${A.formatIPv4(network)}/${prefix}`;
    if (prefix <= 30 && (addr.begin === network || addr.begin === broadcast)) errors.begin = `The range must not start at the network or broadcast address of ${net}.`;
    if (!errors.end && prefix <= 30 && addr.end === broadcast) errors.end = `The range must not end at the broadcast address of ${net}.`;
    if (!errors.gateway) {
      if (!A.sameNetwork4(addr.gateway, addr.begin, prefix)) errors.gateway = `The router is outside the /${prefix} network of the range (${net}).`;
      else if (prefix <= 30 && (addr.gateway === network || addr.gateway === broadcast)) errors.gateway = `The router cannot be the network or broadcast address of ${net}.`;
      else if (!errors.end && addr.gateway >= addr.begin && addr.gateway <= addr.end) errors.gateway = `The router lies inside the range ${v.begin} – ${v.end}: the server would hand its address to a client.`;
    }
    for (const other of servers) {
      if (other.ifname === ifname || !other.ipv4) continue;
      const ob = A.parseIPv4(other.ipv4.begin);
      const op = Number(other.ipv4.prefix);
      if (ob === null || !(op >= 1 && op <= 32)) continue;
      const o = A.network4(ob, op);
      if (o.network <= broadcast && network <= o.broadcast) {
        errors.begin ??= `The network ${net} overlaps ${other.ifname}'s ${A.formatIPv4(o.network)}/${op}: two interfaces would serve one network.`;
      }
    }
  }
  if (/[\s,]/.test(v.domain)) errors.domain = 'A domain has no spaces or commas.';
  const value = {
    enable: v.enable, begin: v.begin, end: v.end, prefix, gateway: v.gateway,
    dns1: v.use_host_dns && addr.dns1 === undefined && A.parseIPv4(v.dns1) === null ? '' : v.dns1,
    dns2: noAddress(v.dns2, 4) || (v.use_host_dns && A.parseIPv4(v.dns2) === null) ? '' : v.dns2,
    domain: v.domain, lease: lease.value, use_host_dns: v.use_host_dns,
  };
  return { errors, value };
}

/** The IPv6 settings as the API takes them, or the errors per field. */
export function checkV6(v, { ifname, servers = state.servers.list, stored = {} }) {
  const errors = {};
  const addr = {};
  const stateful = v.type === 'stateful';
  const names = ['prefix', 'gateway'];
  if (stateful) names.push('begin', 'end');
  if (!v.use_host_dns) names.push('dns1', 'dns2');
  for (const name of names) {
    if (['gateway', 'dns2'].includes(name) && noAddress(v[name], 6)) continue;
    addr[name] = A.parseIPv6(v[name]);
    if (addr[name] === null) errors[name] = v[name] ? `"${v[name]}" is not an IPv6 address.` : 'Enter an IPv6 address.';
  }
  if (!errors.prefix && addr.prefix & ((1n << 64n) - 1n)) errors.prefix = 'A /64 prefix: its last 64 bits are zero, such as fd00:50::.';
  if (stateful && !errors.begin && !errors.end && !errors.prefix) {
    if (!A.sameNetwork6(addr.begin, addr.prefix)) errors.begin = 'The range must lie inside the /64 prefix.';
    else if (!A.sameNetwork6(addr.end, addr.prefix)) errors.end = 'The range must lie inside the /64 prefix.';
    else if (addr.begin > addr.end) errors.end = 'The last address comes before the first.';
    else if (addr.gateway !== undefined && addr.gateway !== null && addr.gateway >= addr.begin && addr.gateway <= addr.end) {
      errors.gateway = 'The router lies inside the range: the server would hand its address to a client.';
    }
  }
  if (!errors.prefix) {
    for (const other of servers) {
      if (other.ifname === ifname || !other.ipv6) continue;
      const op = A.parseIPv6(other.ipv6.prefix);
      if (op !== null && A.sameNetwork6(op, addr.prefix)) errors.prefix = `${other.ifname} serves the same /64 prefix: two interfaces would serve one network.`;
    }
  }
  // dnsmasq hands out no lease shorter than 2 minutes, whatever is configured.
  const valid = readSeconds(v.valid_life_time, v.valid_life_time_unit, { min: MIN_LEASE, what: 'the valid lifetime' });
  if (valid.error) errors.valid_life_time = valid.error;
  // The preferred lifetime has no effect on what this device's server sends: an empty field
  // keeps what is stored, or follows the valid lifetime.
  let prefer = { value: undefined };
  if (String(v.prefer_life_time).trim() !== '') {
    prefer = readSeconds(v.prefer_life_time, v.prefer_life_time_unit, { min: 0, max: UINT32_MAX, what: 'the preferred lifetime' });
    if (prefer.error) errors.prefer_life_time = prefer.error;
  }
  let preferValue = prefer.value ?? Math.min(Number(stored.prefer_life_time ?? valid.value), valid.value ?? 0);
  if (!errors.prefer_life_time && !errors.valid_life_time && preferValue > valid.value) {
    if (prefer.value !== undefined) errors.prefer_life_time = 'Not longer than the valid lifetime.';
    else preferValue = valid.value;
  }
  const value = {
    enable: v.enable, type: v.type, prefix: v.prefix,
    begin: stateful ? v.begin : stored.begin ?? '::', end: stateful ? v.end : stored.end ?? '::',
    gateway: noAddress(v.gateway, 6) ? '::' : v.gateway,
    dns1: v.use_host_dns ? (A.parseIPv6(v.dns1) === null ? '::' : v.dns1) : v.dns1,
    dns2: noAddress(v.dns2, 6) || A.parseIPv6(v.dns2) === null ? '::' : v.dns2,
    prefer_life_time: preferValue, valid_life_time: valid.value, use_host_dns: v.use_host_dns,
  };
  return { errors, value };
}
