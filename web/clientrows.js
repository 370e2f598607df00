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
    key: `${family}|${clid}|${ip}`,
    family,
    ifname: String(entry.ifname ?? ''),
    ip,
    clid,
    hostname,
    expireKind: expire.kind,
    deadline,
    idKey: `${family}|${idNorm}`,
    ipKey: addressSortKey(ip),
    hostKey: hostname.toLowerCase(),
    search: `${ip.toLowerCase()}\n${hostname.toLowerCase()}\n${clid.toLowerCase()}`,
    idNorm,
  };
}

function leftKey(c) {
  if (c.expireKind === 'unlimited') return Number.POSITIVE_INFINITY;
  if (c.expireKind === 'expired') return -1;
  return c.deadline ?? -2;
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

export const COMPARE = {
  ifname: (a, b) => byText(a.ifname, b.ifname),
  ip: (a, b) => byText(a.ipKey, b.ipKey),
  clid: (a, b) => byText(a.idNorm, b.idNorm),
  hostname: (a, b) => byText(a.hostKey, b.hostKey),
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
