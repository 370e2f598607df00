// A client of serve made by code generators from its OpenAPI document alone: openapi-typescript
// turns the document into ./schema and ./integers (generate.mjs, run by api_doc_test into a
// folder beside a copy of this file; the second types the document's integers as Integer),
// openapi-fetch makes the typed calls, and tsc --strict compiles this program against them. It calls serve at $VARO_BASE_URL and prints what it read as one JSON line.
// If the document left an answer's data untyped, the member reads below would not compile;
// if it typed them loosely (any), the @ts-expect-error lines would fail instead.
import createClient from 'openapi-fetch';
import type { components, paths } from './schema.js';
import type { components as WholeNumbers, Integer } from './integers.js';

type Expire = components['schemas']['Expire'];
type ErrorCode = components['schemas']['ErrorCode'];

// The one Node global this program needs (no @types/node).
declare const process: { env: Record<string, string | undefined> };

const client = createClient<paths>({ baseUrl: process.env.VARO_BASE_URL });

// The data of a success answer; throws with the error answer's code otherwise.
function dataOf<T>(answer: { success: true; data: T } | components['schemas']['ErrorAnswer'] | undefined): T {
  if (answer === undefined) throw new Error('no answer');
  if (!answer.success) throw new Error(`error ${answer.error.code}`);
  return answer.data;
}

function expireKind(expire: Expire): 'expired' | 'unlimited' | 'time left' {
  return expire === 'expired' || expire === 'unlimited' ? expire : 'time left';
}

const servers = dataOf((await client.POST('/webapi/VARO.Core.Network.DHCPServer/1/get', { body: {} })).data);
const first = servers.data[0];
const lease: number | undefined = first.ipv4?.lease;
const mode: 'ra-only' | 'ra-stateless' | 'stateful' | undefined = first.ipv6?.type;
// @ts-expect-error: a lease time is a number, not a text
const leaseText: string | undefined = first.ipv4?.lease;
void leaseText;
// Whole numbers are typed as such: a lease time, and every error code (a client in a
// language with an integer type reads 4300, not 4300.0).
type Whole = WholeNumbers['schemas'];
const leaseIsInteger: NonNullable<Whole['Server4']['lease']> extends Integer ? true : false = true;
const codesAreIntegers: Whole['ErrorCode'] extends Integer ? true : false = true;
// @ts-expect-error: a lease time of the plain schema is a number like any other
const plainLease: Integer | undefined = first.ipv4?.lease;
void leaseIsInteger;
void codesAreIntegers;
void plainLease;

const clients = dataOf((await client.POST('/webapi/VARO.Core.Network.DHCPServer.ClientList/2/list', {
  body: { ifname: 'all' },
})).data);
const kinds: Record<string, number> = {};
for (const entry of [...clients.clientList.ipv4, ...clients.clientList.ipv6]) {
  const kind = expireKind(entry.expire);
  kinds[kind] = (kinds[kind] ?? 0) + 1;
}

const reservations = dataOf((await client.GET('/webapi/VARO.Core.Network.DHCPServer.Reservation/2/get', {
  params: { query: { params: '{}' } },
})).data);

const written = await client.POST('/webapi/VARO.Core.Network.DHCPServer.WPAD/1/set', {
  body: { ifname: 'eth0', enable: true, url: 'http://192.168.50.1/typed.pac' },
});
const setOk: boolean | undefined = written.data?.success;
const wpad = dataOf((await client.POST('/webapi/VARO.Core.Network.DHCPServer.WPAD/1/get', {
  body: { ifname: 'eth0' },
})).data);

// The stored state's tag, and a write against a state that is not the stored one: 412 with
// the typed error answer.
const tagged = await client.POST('/webapi/VARO.Core.Network.DHCPServer.Reservation/2/get', { body: {} });
const etag = tagged.response.headers.get('ETag');
const stale = await client.POST('/webapi/VARO.Core.Network.DHCPServer.Reservation/1/set', {
  params: { header: { 'If-Match': '"0"' } },
  body: { reservationData: [] },
});
const staleReason: string | undefined = stale.error?.error.reason;

// A refusal: the typed error code.
const refused = (await client.POST('/webapi/VARO.Core.Network.DHCPServer/1/delete', {
  // @ts-expect-error: "ifname" is required
  body: {},
})).data;
const code: ErrorCode | undefined = refused && !refused.success ? refused.error.code : undefined;

console.log(JSON.stringify({
  interfaces: servers.data.map((s) => s.ifname),
  lease,
  mode,
  kinds,
  reserved: reservations.reservationList.ipv6.map((r) => r.ip),
  setOk,
  wpad: wpad.url,
  code,
  etag,
  staleStatus: stale.response.status,
  staleReason,
}));
