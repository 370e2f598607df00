// The reserve dialog: a reservation for one client from the client list, checked against the
// client's interface, the live clients and the stored reservations, then added to the list
// as the device holds it at that moment (a conditional "set", read again when another writer
// came first), and the client's lease removed so that its next renewal gets the address.
import * as A from './addr.js';
import { $, busy, notice, on, problem, setFieldError, setFieldWarning, setFormError, setRefusal } from './dom.js';
import { API, call, plainRefusal, refusalDetails } from './api.js';
import { checkReservation } from './checks.js';
import { adoptReservations, fetchReservations, loadClients, state } from './state.js';

let context = null;
let afterSave = async () => {};

/** Sets what happens once a reservation was saved: `fn(client)` re-renders and refocuses. */
/**
 * No answer came to the save: the reservations as stored now tell whether it was made (the
 * reservation is there as sent), so the person is told what the device holds, not a guess.
 */
async function afterLostAnswer(sent, checked) {
  const current = await fetchReservations();
  if (!current.ok) return sent;
  const mine = checked.element.mac ?? checked.element.clid;
  const held = current.rows.some((r) => r.family === checked.family && r.ip === checked.element.ip && r.id.toLowerCase() === mine.toLowerCase());
  return held ? { ok: true, etag: current.etag } : sent;
}

export function setAfterSave(fn) {
  afterSave = fn;
}

const FIELDS = ['id', 'ip', 'hostname'];
const input = (name) => $(`reserve-${name}`);

/** The stored reservations the new one is stored with: all but the one it replaces. */
function othersOf(rows, client, reservation) {
  const replaced = reservation ?? { id: client.clid, family: client.family };
  const id = A.normalizeId(replaced.id);
  return rows.filter((r) => !(r.family === replaced.family && A.normalizeId(r.id) === id));
}

function check(rows) {
  const { client, reservation } = context;
  return checkReservation(input('id').value, input('ip').value, input('hostname').value, {
    client, others: othersOf(rows, client, reservation),
  });
}

function showCheck(checked, { errors = true } = {}) {
  for (const name of FIELDS) {
    if (errors) setFieldError(input(name), checked.errors[name]);
    setFieldWarning(input(name), checked.errors[name] ? '' : checked.warnings[name]);
  }
}

/** Opens the dialog for `client` (and its reservation, when it has one). */
export function render(client, reservation) {
  $('reserve-title').textContent = reservation ? 'Edit reservation' : 'Reserve an address';
  $('reserve-hint').textContent = `Saving stores the reservation and removes the current lease of ${client.hostname || client.ip} (${client.ifname || 'no interface'}, IPv${client.family}), so that its next renewal gets the reserved address.`;
  input('id').value = reservation?.id ?? client.clid;
  input('ip').value = reservation?.ip ?? client.ip;
  input('hostname').value = reservation?.hostname ?? client.hostname;
  for (const name of FIELDS) {
    setFieldError(input(name), '');
    setFieldWarning(input(name), '');
  }
  setFormError($('reserve-error'), '');
}

export function openReserve(client, reservation) {
  context = { client, reservation };
  render(client, reservation);
  $('reserve-dialog').showModal();
  input('ip').focus();
  showCheck(check(state.reservations.rows), { errors: false });
}

/** Where a refusal of the list most likely comes from, when it concerns the new element. */
function refusalAt(result, element) {
  if (result.code !== 4302) return null;
  if (typeof result.data === 'string' && result.data === element.hostname) return 'hostname';
  return null;
}

async function save() {
  const { client } = context;
  setFormError($('reserve-error'), '');
  let checked = check(state.reservations.rows);
  showCheck(checked);
  const firstBad = FIELDS.find((n) => checked.errors[n]);
  if (firstBad) {
    input(firstBad).focus();
    return;
  }
  // "set" replaces the whole list: it is built from the list as stored now, and sent on
  // condition that nobody changed it meanwhile; when someone did, it is built again.
  let sent = null;
  let rows = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const current = await fetchReservations();
    if (!current.ok) {
      setFormError($('reserve-error'), `Not saved: could not read the stored reservations (${current.message}).`);
      return;
    }
    checked = check(current.rows);
    if (Object.keys(checked.errors).length) {
      showCheck(checked);
      setFormError($('reserve-error'), 'Not saved: the stored reservations changed meanwhile, and this one no longer fits them.');
      input(FIELDS.find((n) => checked.errors[n])).focus();
      return;
    }
    rows = [...othersOf(current.rows, client, context.reservation), { family: checked.family, id: checked.element.mac ?? checked.element.clid, ip: checked.element.ip, hostname: checked.element.hostname }];
    const data = rows.map((r) => (r.family === 6 ? { clid: r.id, ip: r.ip, hostname: r.hostname } : { mac: r.id, ip: r.ip, hostname: r.hostname }));
    sent = await call(API.reservation, 1, 'set', { reservationData: data }, { ifMatch: current.etag ?? undefined });
    if (sent.lost) sent = await afterLostAnswer(sent, checked);
    if (!sent.conflict) break;
  }
  if (!sent.ok) {
    const field = refusalAt(sent, checked.element);
    const text = `Not saved. ${sent.lost ? `${sent.message}, and the device does not hold this reservation now.` : plainRefusal(sent)}`;
    if (field) {
      setFieldError(input(field), text);
      input(field).focus();
    } else {
      setRefusal($('reserve-error'), text, sent.lost ? '' : refusalDetails(sent));
    }
    return;
  }
  // The client keeps its old lease until it is removed; removing it makes its next renewal
  // ask again and get the reserved address.
  const removal = client.family === 4 ? { ipv4: [client.clid] } : { ipv6: [client.clid] };
  const removed = await call(API.clients, 1, 'delete_devices', removal);
  adoptReservations(rows, sent.etag);
  $('reserve-dialog').close();
  const who = checked.element.hostname || client.hostname || client.clid;
  if (removed.ok) {
    notice(`Reserved ${checked.element.ip} for ${who}. Its current lease was removed, so its next renewal gets the reserved address.`);
  } else {
    problem('reserve-lease', `Reserved ${checked.element.ip} for ${who}, but its current lease was not removed (${removed.message}); it gets the reserved address when that lease ends.`);
  }
  await loadClients();
  await afterSave(client);
}

function onSave(e) {
  e.preventDefault();
  busy($('reserve-save'), 'Saving…', save);
}

function onInput() {
  if (context) showCheck(check(state.reservations.rows), { errors: false });
}

export function setUp() {
  on($('reserve-form'), 'submit', onSave);
  on($('reserve-form'), 'input', onInput);
  on($('reserve-cancel'), 'click', () => $('reserve-dialog').close());
}
