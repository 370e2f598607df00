// The page's one way to the module: a POST of the parameters as JSON to /webapi/NAME/VERSION/
// METHOD on the page's own origin. A token is sent only once the person has given one (the
// server asks with 401); it is kept for the tab's session. A write may carry the tag of the
// state it was based on (If-Match): the host refuses it with 412 when the stored state moved.

export const API = {
  server: 'VARO.Core.Network.DHCPServer',
  wpad: 'VARO.Core.Network.DHCPServer.WPAD',
  reservation: 'VARO.Core.Network.DHCPServer.Reservation',
  clients: 'VARO.Core.Network.DHCPServer.ClientList',
  hostname: 'VARO.Core.Network.DHCPClient.Hostname',
  clientId: 'VARO.Core.Network.DHCPClient.ClientID',
  classId: 'VARO.Core.Network.DHCPClient.ClassID',
  option: 'VARO.Core.Network.DHCPClient.Option',
};

const TOKEN_KEY = 'varo-webapi-token';
// Slower than this and the page says the device did not answer, rather than waiting forever.
const ANSWER_MS = 30000;
// What a code means when the device gave no reason of its own.
const CODE_TEXT = {
  4300: 'the device could not carry it out',
  4302: 'the device refused a value',
  6630: 'more IPv4 reservations than the device allows',
  6631: 'more IPv6 reservations than the device allows',
};
export const NOT_SIGNED_IN = 'Not signed in: the device asks for its access token';

let askToken = async () => null;
let pendingPrompt = null;
let signedOut = false;

// Requests that meet a 401 together share one prompt.
function tokenFromPerson(again) {
  pendingPrompt ??= askToken(again).finally(() => {
    pendingPrompt = null;
  });
  return pendingPrompt;
}

/** Sets the function that asks the person for a token (resolves to the text, or null). */
export function setTokenPrompt(fn) {
  askToken = fn;
}

/** True after the person declined to give a token, until they sign in. */
export const isSignedOut = () => signedOut;

/** The token to send, or null. */
export const currentToken = () => sessionStorage.getItem(TOKEN_KEY);

/**
 * Called after a 401 answered a request sent with `sentToken` (`byRequest`), or by the
 * person's own "Sign in": asks the person when nobody gave a newer token meanwhile. True
 * when the request should be sent again.
 */
export async function reauthorize(sentToken, { byRequest = false } = {}) {
  if (currentToken() !== sentToken) return true;
  // The person is asked once: after they declined, only their own "Sign in" asks again. A
  // timed refresh, or a request that was on its way (its refusal may come late, from the
  // list's worker on a slow machine), answers "not signed in" without a prompt.
  if (signedOut && byRequest) return false;
  // Every request refused with the same token waits for the same prompt.
  const given = await tokenFromPerson(Boolean(sentToken));
  if (!given) {
    signedOut = true;
    if (currentToken() === sentToken) sessionStorage.removeItem(TOKEN_KEY);
    return false;
  }
  signedOut = false;
  if (currentToken() === sentToken) sessionStorage.setItem(TOKEN_KEY, given);
  return true;
}

/** The refusal in words: the device's reason when it gave one, else what the code means. */
export function describeError(result) {
  if (result.ok) return '';
  if (result.code === undefined) return result.message;
  return result.reason || result.desc || CODE_TEXT[result.code] || 'the device refused it';
}

// The device's refusals of a field value as a person would say them; the device's own words
// stay beside them (refusalDetails).
const PLAIN_REFUSALS = [
  [/exceed the max number \[(\d+)\] of reservation ipv(4|6)/i, (m) => `The device allows at most ${m[1]} IPv${m[2]} reservations.`],
  [/Failed to execute \S*rc\.network/i, () => 'The device stored it but could not restart its DHCP service with it.'],
];

/**
 * A refusal in plain words: the known ones rephrased, else the last part of the device's
 * reason (its log line names the function that failed first: "Failed to set ...: domain x
 * is not a valid domain name" becomes "Domain x is not a valid domain name.").
 */
export function plainRefusal(result) {
  const words = result.reason || result.desc || '';
  for (const [pattern, text] of PLAIN_REFUSALS) {
    const m = pattern.exec(words);
    if (m) return text(m);
  }
  const last = words.split('\n').pop().split(/: /).pop().trim().replace(/[.;]+$/, '');
  if (last) return `${last[0].toUpperCase()}${last.slice(1)}.`;
  if (result.code !== undefined && CODE_TEXT[result.code]) return `The device refused it: ${CODE_TEXT[result.code]}.`;
  return `The device refused it: ${result.message}.`;
}

/** The device's own words of a refusal, for "Details": its reason and code. */
export function refusalDetails(result) {
  const parts = [];
  if (result.reason) parts.push(result.reason);
  else if (result.desc) parts.push(result.desc);
  if (result.code !== undefined) parts.push(`code ${result.code}`);
  if (result.status && result.status !== 200) parts.push(`HTTP ${result.status}`);
  return parts.join(' · ');
}

function failure(fields) {
  const result = { ok: false, ...fields };
  result.message ??= describeError(result);
  return result;
}

/**
 * Calls one method. Resolves to {ok: true, data, etag} on success, or {ok: false, message,
 * ...} with `code`, `reason`, `desc` for the module's refusal, `conflict` (and the current
 * `etag`) when the stored state changed since `ifMatch`, `signedOut` when no token was given,
 * `status` for an HTTP failure, and `lost` when no answer came (the device may have done it).
 */
export async function call(api, version, method, params = {}, { ifMatch } = {}) {
  for (let attempt = 0; ; attempt++) {
    const headers = { 'Content-Type': 'application/json' };
    const token = currentToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (ifMatch) headers['If-Match'] = ifMatch;
    let response;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), ANSWER_MS);
    try {
      response = await fetch(`/webapi/${api}/${version}/${method}`, {
        method: 'POST', headers, body: JSON.stringify(params), cache: 'no-store', signal: abort.signal,
      });
    } catch (e) {
      clearTimeout(timer);
      // The request may have reached the device and been carried out: `lost` tells a writer
      // to read what the device holds before saying anything about it.
      return failure({ lost: true, message: abort.signal.aborted ? `the device did not answer within ${ANSWER_MS / 1000} s` : `the device did not answer (${e.message})` });
    }
    if (response.status === 401 && attempt < 5) {
      clearTimeout(timer);
      if (await reauthorize(token, { byRequest: true })) continue;
      return failure({ signedOut: true, status: 401, message: NOT_SIGNED_IN });
    }
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    } finally {
      clearTimeout(timer);
    }
    const etag = response.headers.get('ETag');
    const reason = typeof body?.error?.reason === 'string' ? body.error.reason : '';
    if (response.status === 412) {
      return failure({ conflict: true, status: 412, etag, reason, message: reason || 'the stored data changed since it was read' });
    }
    if (response.status !== 200 || !body || typeof body.success !== 'boolean') {
      return failure({ status: response.status, reason, message: reason ? `the device answered HTTP ${response.status}: ${reason}` : `the device answered HTTP ${response.status}` });
    }
    if (body.success) return { ok: true, data: body.data ?? null, etag };
    const code = body.error?.code;
    const data = body.error?.data ?? null;
    const desc = data && typeof data === 'object' && typeof data.desc === 'string' ? data.desc : typeof data === 'string' ? data : '';
    return failure({ code, data, desc, reason });
  }
}
