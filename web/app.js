// The administration page: four views (overview, clients, reservations, settings) and the
// reserve dialog, each a module with load() and render(); this module switches between them,
// refreshes what they show, reports what could not be read until it can be, and asks for the
// access token when the device wants one.
import { $, busy, clearSuccess, hasProblems, notice, on, onAction, problem, resolve } from './dom.js';
import { NOT_SIGNED_IN, currentToken, isSignedOut, reauthorize, setTokenPrompt } from './api.js';
import { loadClients, loadReservations, loadServers, setOnPartial, state } from './state.js';
import * as overview from './view-overview.js';
import * as clients from './view-clients.js';
import * as reservations from './view-reservations.js';
import * as reserve from './view-reserve.js';
import * as settings from './view-settings.js';
import { applyLeaseEvents, applyPresence, facts, followEvents, loadFacts, setAfterHeld } from './facts.js';
import * as serviceBar from './view-status.js';
import * as blockedDevices from './blocked.js';
import { ifaces, loadInterfaces } from './interfaces.js';

// ?live=0 in the page's address reads the list at every refresh instead of following the
// host's event stream.
const FOLLOW = new URLSearchParams(location.search).get('live') !== '0';
// Seconds between refreshes: 10, or ?refresh=N in the page's address.
const REFRESH_MS = Math.max(1, Number(new URLSearchParams(location.search).get('refresh')) || 10) * 1000;

const VIEWS = { overview, clients, reservations, settings };
const TABS = Object.keys(VIEWS);
let active = 'overview';

function renderActive() {
  VIEWS[active].render();
}

/** Re-renders every view that shows the data (the hidden ones are rendered when shown). */
function renderAll() {
  renderActive();
}

// ---------------------------------------------------------------- problems

const SETS = [
  ['servers', 'the server settings'],
  ['clients', 'the client list'],
  ['reservations', 'the reservations'],
];

/** Names each set that could not be read in the notices, and clears the ones read again. */
function reportLoads() {
  let signedOut = false;
  for (const [name, what] of SETS) {
    const set = state[name];
    if (set.signedOut) signedOut = true;
    if (set.error && !set.signedOut) {
      const stale = set.status === 'ready' ? ' The page shows what it read before.' : '';
      problem(`load-${name}`, `Could not read ${what}: ${set.error}.${stale} `, { label: 'Try again', action: 'retry' });
    } else {
      resolve(`load-${name}`);
    }
  }
  if (signedOut || isSignedOut()) problem('auth', `${NOT_SIGNED_IN}. `, { label: 'Sign in', action: 'sign-in' });
  else resolve('auth');
}

const anyFailed = () => SETS.some(([name]) => state[name].error);

function showUpdated() {
  const el = $('refresh-state');
  if (el.dataset.paused === 'true') return;
  if (anyFailed()) {
    el.textContent = state.clients.fetchedAt ? `Shown as of ${new Date(state.clients.fetchedAt).toLocaleTimeString()}` : 'Not read yet';
  } else {
    const live = facts.stream === 'live' ? ' · live' : '';
    el.textContent = `Updated ${new Date(state.clients.fetchedAt || Date.now()).toLocaleTimeString()}${live}`;
  }
}

// ---------------------------------------------------------------- refresh

let refreshing = null;

/**
 * Reads again what the views show: `all` also the server settings. Edits in any form stay:
 * each view rebuilds only what has none.
 */
function refresh(all) {
  refreshing ??= (async () => {
    try {
      // After a read that failed (the device was away) the settings may have changed too.
      const everything = all || anyFailed();
      await Promise.all([loadClients(), loadReservations(), everything ? loadServers() : null]);
      // Rendering is a task of its own, apart from taking in the list.
      await new Promise((resolve) => setTimeout(resolve, 0));
      reportLoads();
      renderAll();
      showUpdated();
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

async function refreshNow() {
  await refresh(true);
  if (!hasProblems()) notice('Refreshed.');
}

function onRefreshNow(e) {
  busy(e.currentTarget, 'Refreshing…', refreshNow);
}

async function retry() {
  await Promise.all([loadServers(), loadClients(), loadReservations(), active === 'settings' ? settings.loadClientSettings() : null]);
  reportLoads();
  renderAll();
  showUpdated();
  startLive();
}

async function signIn() {
  if (await reauthorize(currentToken())) await retry();
  else reportLoads();
}

let timer = 0;
function schedule() {
  clearInterval(timer);
  const on = $('auto-refresh').checked;
  $('refresh-state').dataset.paused = String(!on);
  if (!on) {
    $('refresh-state').textContent = 'Auto-refresh paused';
    return;
  }
  showUpdated();
  timer = setInterval(() => {
    if (document.hidden) return;
    // The interfaces are read once; a read that failed (a busy device) is tried again.
    if (ifaces.status === 'error') loadInterfaces().then(renderAll);
    if (facts.stream !== 'live') refresh(false);
    else if (Date.now() - lastFullRead > LIVE_RESYNC_MS) resync();
  }, REFRESH_MS);
}

// ---------------------------------------------------------------- live

// With the host's event stream the list follows the device as it changes; a full read of the
// list is then only needed after missed events, and once in a while as a check.
const LIVE_RESYNC_MS = 5 * 60 * 1000;
let lastFullRead = 0;

// After missed events (a reconnection the host could not replay, a host that restarted)
// anything may have changed meanwhile: the settings and reservations are read again too.
async function resync() {
  lastFullRead = Date.now();
  await Promise.all([loadClients(), loadFacts(), loadServers(), loadReservations()]);
  reportLoads();
  renderAll();
  showUpdated();
}

async function configChanged() {
  await Promise.all([loadServers(), loadReservations(), serviceBar.loadService(), blockedDevices.loadBlocked()]);
  reportLoads();
  renderAll();
}

let live = false;
let streamWasLive = false;
let streamWasCut = false;

/** Reads the host's facts and follows its event stream, once they can be had. */
async function startLive() {
  if (live || !(await loadFacts())) return;
  live = true;
  setAfterHeld(() => {
    renderActive();
    showUpdated();
  });
  renderAll();
  if (!FOLLOW) return;
  followEvents({
    lease(batch) {
      if (!applyLeaseEvents(batch)) return;
      state.clients.fetchedAt = Date.now();
      renderActive();
      showUpdated();
    },
    presence(data) {
      if (applyPresence(data) && active === 'clients') clients.render();
    },
    config: configChanged,
    resync,
    // A reconnection resumes after the last event seen: the host replays what came since,
    // or says "resync" when it no longer has it.
    state(stream) {
      $('refresh-state').dataset.live = String(stream === 'live');
      // A stream that came back after it was cut (a host that restarted starts its event ids
      // anew and cannot say what was missed): everything is read again.
      if (stream === 'live' && streamWasCut) resync();
      if (stream === 'live') streamWasLive = true;
      streamWasCut = streamWasLive && stream !== 'live';
      showUpdated();
    },
  });
}

// ---------------------------------------------------------------- tabs

function selectTab(name, focusTab = false) {
  if (!TABS.includes(name)) name = 'overview';
  // A success notice belongs to the view it was given in.
  if (name !== active) clearSuccess();
  active = name;
  for (const t of TABS) {
    const tab = $(`tab-${t}`);
    const shown = t === name;
    tab.setAttribute('aria-selected', String(shown));
    tab.tabIndex = shown ? 0 : -1;
    $(`view-${t}`).hidden = !shown;
  }
  renderActive();
  if (focusTab) $(`tab-${name}`).focus();
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function onTabKey(e) {
  const current = TABS.indexOf(active);
  let next = -1;
  if (e.key === 'ArrowRight') next = (current + 1) % TABS.length;
  else if (e.key === 'ArrowLeft') next = (current + TABS.length - 1) % TABS.length;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = TABS.length - 1;
  if (next < 0) return;
  e.preventDefault();
  selectTab(TABS[next], true);
}

function onTabClick(e) {
  selectTab(e.currentTarget.id.slice('tab-'.length));
}

// ---------------------------------------------------------------- token prompt

function askToken(again) {
  const dialog = $('token-dialog');
  $('token-hint').textContent = again
    ? 'The device did not accept that token. Enter it again; it is kept for this tab only.'
    : 'The device asks for its access token. It is kept for this tab only.';
  $('token-input').value = '';
  dialog.returnValue = '';
  return new Promise((done) => {
    on(dialog, 'close', () => {
      const value = $('token-input').value.trim();
      done(dialog.returnValue === 'ok' && value ? value : null);
    }, { once: true });
    dialog.showModal();
  });
}

// ---------------------------------------------------------------- start

async function afterReserve(client) {
  renderAll();
  if (active === 'clients') clients.focusClient(client);
}

// A block removed the device's lease and changed its buttons: the client list is read again.
async function afterBlock() {
  await loadClients();
  renderAll();
}

// The skip link moves the focus only: the address's #fragment names the view.
function onSkipLink(e) {
  e.preventDefault();
  $('main').focus();
}

function onBeforeUnload(e) {
  if (reservations.hasEdits() || settings.hasEdits()) e.preventDefault();
}

function start() {
  setTokenPrompt(askToken);
  for (const t of TABS) on($(`tab-${t}`), 'click', onTabClick);
  on(document.querySelector('.tabs'), 'keydown', onTabKey);
  on(window, 'hashchange', () => selectTab(location.hash.slice(1)));
  for (const view of [clients, reserve, reservations, settings, serviceBar, blockedDevices]) view.setUp();
  serviceBar.setAfterChange(renderAll);
  blockedDevices.setAfterBlock(afterBlock);
  reserve.setAfterSave(afterReserve);
  settings.setAfterSave(renderAll);
  setOnPartial(() => {
    if (active === 'clients') clients.render();
  });
  const retries = { retry, 'sign-in': signIn, 'retry-overview': retry, 'retry-clients': retry, 'retry-reservations': retry, 'retry-settings': retry };
  onAction($('problems'), retries);
  onAction($('main'), retries);
  on($('auto-refresh'), 'change', schedule);
  on($('refresh-now'), 'click', onRefreshNow);
  on(window, 'beforeunload', onBeforeUnload);
  on(document.querySelector('.skip-link'), 'click', onSkipLink);
  setInterval(clients.tick, 1000);
  selectTab(location.hash.slice(1));
  Promise.all([overview.load(), settings.load(), serviceBar.loadService(), loadInterfaces(), blockedDevices.loadBlocked(), reservations.loadLimit()]).then(() => {
    reportLoads();
    renderAll();
    document.body.dataset.ready = 'true';
    schedule();
    lastFullRead = Date.now();
    startLive();
  });
}

start();
