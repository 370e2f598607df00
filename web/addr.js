// Address, identifier and time helpers of the page: parsing, ordering and matching of the
// texts the API hands out, so that the page sorts and checks them as values, not strings.

const V4_PART = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const V4_RE = new RegExp(`^${V4_PART}(\\.${V4_PART}){3}$`);

/** The IPv4 address in dotted form as a number, or null. */
export function parseIPv4(text) {
  if (typeof text !== 'string' || !V4_RE.test(text)) return null;
  return text.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

export function formatIPv4(n) {
  return [24, 16, 8, 0].map((s) => Math.floor(n / 2 ** s) % 256).join('.');
}

/** The IPv6 address (a scope after "%" is ignored) as a BigInt, or null. */
export function parseIPv6(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length > 100) return null;
  let body = text;
  const pct = body.indexOf('%');
  if (pct >= 0) {
    if (pct === body.length - 1) return null;
    body = body.slice(0, pct);
  }
  if (!/^[0-9a-fA-F:.]+$/.test(body)) return null;
  const halves = body.split('::');
  if (halves.length > 2) return null;
  const groups = (half) => (half === '' ? [] : half.split(':'));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  // A dotted IPv4 tail stands for the last two groups.
  const all = halves.length === 2 ? tail : head;
  const last = all.length ? all[all.length - 1] : '';
  if (last.includes('.')) {
    const v4 = parseIPv4(last);
    if (v4 === null) return null;
    all.splice(all.length - 1, 1, (Math.floor(v4 / 65536)).toString(16), (v4 % 65536).toString(16));
  }
  const count = head.length + (halves.length === 2 ? tail.length : 0);
  if (halves.length === 1 ? count !== 8 : count > 7) return null;
  const words = [...head, ...Array(8 - count).fill('0'), ...(halves.length === 2 ? tail : [])];
  let value = 0n;
  for (const w of words) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(w)) return null;
    value = (value << 16n) | BigInt(parseInt(w, 16));
  }
  return value;
}

/** {family, value} of an address text (value a BigInt for both families), or null. */
export function addressKey(text) {
  const v4 = parseIPv4(text);
  if (v4 !== null) return { family: 4, value: BigInt(v4) };
  const v6 = parseIPv6(text);
  if (v6 !== null) return { family: 6, value: v6 };
  return null;
}

/** Orders addresses by value, IPv4 before IPv6, texts that are no address last. */
export function compareAddresses(a, b) {
  const ka = addressKey(a);
  const kb = addressKey(b);
  if (!ka || !kb) return ka ? -1 : kb ? 1 : String(a).localeCompare(String(b));
  if (ka.family !== kb.family) return ka.family - kb.family;
  return ka.value < kb.value ? -1 : ka.value > kb.value ? 1 : 0;
}

/** An identifier reduced to its hexadecimal digits in lower case, for matching. */
export function normalizeId(text) {
  return String(text).toLowerCase().replace(/[^0-9a-z]/g, '');
}

export function isMac(text) {
  return /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/i.test(text);
}

/**
 * An IPv4 client's identifier as the client list gives it and "delete_devices" takes it: a
 * MAC, or a hardware type and its address for other hardware ("06-02:11:22:33:55:04").
 */
export function isHardwareId(text) {
  return isMac(text) || /^[0-9a-f]{2}-[0-9a-f]{2}(:[0-9a-f]{2}){0,15}$/i.test(text);
}

/** A MAC address typed with ":", "-", "." or no separator, in the form the API takes. */
export function canonicalMac(text) {
  const hex = String(text).trim().toLowerCase().replace(/[-:.\s]/g, '');
  if (!/^[0-9a-f]{12}$/.test(hex)) return null;
  return hex.match(/../g).join(':');
}

/** A DHCPv6 client identifier: 1 to 130 bytes as hexadecimal pairs joined by ":". */
export function isClientId(text) {
  return /^[0-9a-f]{2}(:[0-9a-f]{2}){0,129}$/i.test(text);
}

/** A host name a reservation can carry: dot-separated labels of letters, digits and "-". */
export function isHostName(text) {
  if (text === '') return true;
  if (text.length > 253) return false;
  const labels = text.split('.');
  if (!labels.every((l) => /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/i.test(l))) return false;
  return !/^\d+$/.test(labels[labels.length - 1]);
}

/** True when two IPv4 values lie in one network of the prefix length (0 to 32). */
export function sameNetwork4(a, b, prefix) {
  const size = 2 ** (32 - prefix);
  return Math.floor(a / size) === Math.floor(b / size);
}

/** True when two IPv6 values share their first `bits` bits. */
export function sameNetwork6(a, b, bits = 64) {
  const shift = BigInt(128 - bits);
  return a >> shift === b >> shift;
}

/** Remaining lease time as the API writes it: "unlimited", "expired" or "days,hours,minutes". */
export function parseExpire(text) {
  if (text === 'unlimited' || text === 'expired') return { kind: text, seconds: null };
  const m = /^(\d+),(\d+),(\d+)$/.exec(String(text ?? ''));
  if (!m) return { kind: 'unknown', seconds: null };
  return { kind: 'left', seconds: (Number(m[1]) * 24 + Number(m[2])) * 3600 + Number(m[3]) * 60 };
}

/**
 * What is known of a lease's time left when at least `low` seconds are left: the list gives
 * whole minutes, the seconds dropped, so the lease ends between `low` and a minute later.
 * Never "expired" before the end is sure; below a minute "under 1 min" (or "about 1 min"
 * while it may still be more).
 */
export function formatTimeLeft(low) {
  const high = low + 60;
  if (high <= 0) return 'expired';
  if (low < 60) return high > 60 ? 'about 1 min' : 'under 1 min';
  const m = Math.floor(low / 60);
  const d = Math.floor(m / 1440);
  const hrs = Math.floor((m % 1440) / 60);
  const min = m % 60;
  if (d > 0) return `${d} d ${hrs} h ${String(min).padStart(2, '0')} min`;
  if (hrs > 0) return `${hrs} h ${String(min).padStart(2, '0')} min`;
  return `${min} min`;
}

/** A key that orders address texts as values with plain string comparison: IPv4 first, then
 *  IPv6, texts that are no address last. */
export function addressSortKey(text) {
  const v4 = parseIPv4(text);
  if (v4 !== null) return `4${v4.toString(16).padStart(8, '0')}`;
  const v6 = parseIPv6(text);
  if (v6 !== null) return `6${v6.toString(16).padStart(32, '0')}`;
  return `9${text}`;
}

/** The network and broadcast addresses of an IPv4 value in a network of `prefix` bits. */
export function network4(value, prefix) {
  const size = 2 ** (32 - prefix);
  const network = Math.floor(value / size) * size;
  return { network, broadcast: network + size - 1 };
}

/** A lease time in words: "1 day", "12 hours", "90 seconds". */
export function formatDuration(seconds) {
  const units = [['day', 86400], ['hour', 3600], ['minute', 60]];
  for (const [name, size] of units) {
    if (seconds >= size && seconds % size === 0) {
      const n = seconds / size;
      return `${n} ${name}${n === 1 ? '' : 's'}`;
    }
  }
  return `${seconds} second${seconds === 1 ? '' : 's'}`;
}

/** How long ago a time was, in words. */
export function formatAgo(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

/** A span of time in words, to the minute: "3 d 4 h", "2 h 5 min", "12 min", "under 1 min". */
export function formatSpan(ms) {
  const m = Math.floor(Math.max(0, ms) / 60000);
  if (m < 1) return 'under 1 min';
  const d = Math.floor(m / 1440);
  const hrs = Math.floor((m % 1440) / 60);
  if (d > 0) return `${d} d ${hrs} h`;
  if (hrs > 0) return `${hrs} h ${m % 60} min`;
  return `${m} min`;
}
