// A client of the list as the page keeps it: the API's entry with its sort and search keys
// worked out once, when the list arrives, so that sorting and filtering 50,000 clients compare
// plain strings and numbers. Used by the list's worker and by the page.
import { addressSortKey, normalizeId, parseExpire } from './addr.js';

/** The page's row of one entry of the client list, read at `now` (ms). */
export function clientRow(entry, family, now) {
  const ip = String(entry.ip ?? '');
  const clid = String(entry.clid ?? '');
  const hostname = String(entry.hostname ?? '');
  const expire = parseExpire(entry.expire);
  // The API gives whole minutes left, the seconds dropped: the lease ends between `deadline`
  // and a minute later.
  const deadline = expire.kind === 'left' ? now + expire.seconds * 1000 : null;
  const idNorm = normalizeId(clid);
  return {
    family,
    ifname: String(entry.ifname ?? ''),
    ip,
    clid,
    hostname,
    expireKind: expire.kind,
    deadline,
    idKey: `${family}|${idNorm}`,
    ipKey: addressSortKey(ip),
  };
}

// Worked out when first needed, not carried from the worker: every string a row carries is
// one more allocation on the page's thread when the list arrives.
const hostKey = (c) => (c.hostKey ??= c.hostname.toLowerCase());

/** The row's own key: family, identifier and address. */
export const keyOf = (c) => (c.key ??= `${c.family}|${c.clid}|${c.ip}`);

/** The identifier's hexadecimal digits alone, for matching. */
export const idNormOf = (c) => (c.idNorm ??= c.idKey.slice(c.idKey.indexOf('|') + 1));

/** The text a search looks in: address, host name and identifier, in lower case. */
export const searchText = (c) => (c.search ??= `${c.ip.toLowerCase()}\n${c.hostname.toLowerCase()}\n${c.clid.toLowerCase()}`);

function leftKey(c) {
  if (c.expireKind === 'unlimited') return Number.POSITIVE_INFINITY;
  if (c.expireKind === 'expired') return -1;
  return c.deadline ?? -2;
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

export const COMPARE = {
  ifname: (a, b) => byText(a.ifname, b.ifname),
  ip: (a, b) => byText(a.ipKey, b.ipKey),
  clid: (a, b) => byText(idNormOf(a), idNormOf(b)),
  hostname: (a, b) => byText(hostKey(a), hostKey(b)),
  left: (a, b) => leftKey(a) - leftKey(b) || 0,
};

/**
 * Sorts in place by `col` (`dir` 1 or -1), equal rows in address order. With `ranks` (each
 * row's place in each column's ascending order, by the row's index `i`) the rows are only
 * placed.
 */
export function sortRows(rows, col, dir, ranks = null) {
  const rank = ranks?.[col];
  if (rank && rank.length === rows.length) {
    const placed = new Array(rows.length);
    const last = rows.length - 1;
    for (const r of rows) placed[dir > 0 ? rank[r.i] : last - rank[r.i]] = r;
    for (let i = 0; i < placed.length; i++) rows[i] = placed[i];
    return rows;
  }
  const cmp = COMPARE[col] ?? COMPARE.ip;
  return rows.sort((a, b) => dir * cmp(a, b) || byText(a.ipKey, b.ipKey));
}
