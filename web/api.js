// The page's one way to the module: a POST of the parameters as JSON to /webapi/NAME/VERSION/
// METHOD on the page's own origin. A token is sent only once the person has given one (the
// server asks with 401); it is kept for the tab's session.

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
const CODE_TEXT = {
  4300: 'the operation failed on the device',
  4302: 'a value was refused',
  6630: 'more IPv4 reservations than the device allows',
  6631: 'more IPv6 reservations than the device allows',
};

let askToken = async () => null;
let pendingPrompt = null;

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

/** The module's refusal as words: its code, what the code means and any "desc" it gave. */
export function describeError(result) {
  if (result.ok) return '';
  if (result.code === undefined) return result.message;
  const parts = [`code ${result.code}: ${CODE_TEXT[result.code] ?? 'refused'}`];
  if (result.desc) parts.push(result.desc);
  return parts.join(' - ');
}

/**
 * Calls one method. Resolves to {ok: true, data} on success, or {ok: false, code, data, desc,
 * message} for the module's refusal (code set) or an HTTP or network failure (no code).
 */
export async function call(api, version, method, params = {}) {
  for (let attempt = 0; ; attempt++) {
    const headers = { 'Content-Type': 'application/json' };
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) headers.Authorization = `Bearer ${token}`;
    let response;
    try {
      response = await fetch(`/webapi/${api}/${version}/${method}`, {
        method: 'POST',
        headers,
        body: JSON.stringify(params),
        cache: 'no-store',
      });
    } catch (e) {
      return { ok: false, message: `the device did not answer (${e.message})` };
    }
    if (response.status === 401 && attempt < 3) {
      // Another request may have been given a new token meanwhile: then only try again.
      if (sessionStorage.getItem(TOKEN_KEY) !== token) continue;
      sessionStorage.removeItem(TOKEN_KEY);
      const given = await tokenFromPerson(Boolean(token));
      if (!given) return { ok: false, message: 'the device asks for an access token' };
      sessionStorage.setItem(TOKEN_KEY, given);
      continue;
    }
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (response.status !== 200 || !body || typeof body.success !== 'boolean') {
      return { ok: false, message: `the device answered HTTP ${response.status}` };
    }
    if (body.success) return { ok: true, data: body.data ?? null };
    const code = body.error?.code;
    const data = body.error?.data ?? null;
    const desc = data && typeof data === 'object' && typeof data.desc === 'string' ? data.desc : typeof data === 'string' ? data : '';
    const result = { ok: false, code, data, desc };
    result.message = describeError(result);
    return result;
  }
}
