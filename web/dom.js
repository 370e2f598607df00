// The page's DOM helpers: one element builder, one way to bind events (`on`, with handlers as
// named functions of the view modules), field and form errors, numbers with separators, the
// guard that keeps an action from being sent twice, and the notices.

export const $ = (id) => document.getElementById(id);

/**
 * A new element with properties and children. Names with "-", "role" and "for" become
 * attributes, "dataset" fills data-*, everything else is set as a property. Events are never
 * bound here: `on()` does that, so every view binds them the same way.
 */
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'dataset') {
      for (const [k, v] of Object.entries(value)) if (v !== undefined && v !== null) node.dataset[k] = v;
    } else if (name.includes('-') || name === 'role' || name === 'for') node.setAttribute(name, value === true ? '' : value);
    else node[name] = value;
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

/** Binds `handler` to `type` events of `target`. */
export function on(target, type, handler, options) {
  target.addEventListener(type, handler, options);
}

/**
 * Binds the click (or other) events of every descendant with a data-action attribute to the
 * handler of that name: `handler(element, event)`.
 */
export function onAction(root, handlers, type = 'click') {
  on(root, type, (event) => {
    const el = event.target.closest('[data-action]');
    if (!el || !root.contains(el)) return;
    const handler = handlers[el.dataset.action];
    if (handler) handler(el, event);
  });
}

const numbers = new Intl.NumberFormat('en');
/** A count with thousands separators: 50,000. */
export const count = (n) => numbers.format(n);
/** "1 client", "50,000 clients". */
export const plural = (n, one, many = `${one}s`) => `${count(n)} ${n === 1 ? one : many}`;

/** Marks a control as wrong (or right again) and writes the text into its description. */
export function setFieldError(input, text) {
  const holder = document.getElementById((input.getAttribute('aria-describedby') ?? '').split(' ')[0]);
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  if (holder) holder.textContent = text ?? '';
}

/** A warning under a control that does not keep the form from being sent. */
export function setFieldWarning(input, text) {
  const holder = document.getElementById(`${input.id}-warning`);
  if (holder) holder.textContent = text ?? '';
}

export function setFormError(box, text) {
  box.textContent = text ?? '';
  box.hidden = !text;
}

/**
 * A refusal at a form: what went wrong in plain words, and the device's own words (a log
 * line, a code) kept behind "Details" for whoever needs them.
 */
export function setRefusal(box, text, details = '') {
  box.hidden = false;
  box.replaceChildren(text, details
    ? h('details', { className: 'refusal-details' }, h('summary', {}, 'Details'), h('p', { className: 'mono small' }, details))
    : '');
}

/**
 * The outcome of a form's action, shown at the form (its `.form-status` box), where the
 * person is looking; it fades after a while like the page's notice.
 */
export function formStatus(form, text) {
  const box = form.querySelector('.form-status');
  if (!box) return;
  box.textContent = text;
  box.hidden = !text;
  clearTimeout(Number(box.dataset.timer));
  if (text) box.dataset.timer = String(setTimeout(() => { box.hidden = true; }, 12000));
}

/**
 * A share as the page writes it everywhere (bar, chart, caption): whole percents, one
 * decimal under 10 % so a few addresses of a large pool do not read "0 %". `used` and
 * `size` are numbers or BigInts.
 */
export function percentOf(used, size) {
  const u = BigInt(used);
  const s = BigInt(size);
  if (s <= 0n) return { value: 0, text: '0 %' };
  const tenths = Number((u * 1000n + s / 2n) / s) / 10;
  const value = tenths < 10 ? tenths : Math.round(tenths);
  return { value, text: `${Number.isInteger(value) ? value : value.toFixed(1)} %` };
}

/**
 * Runs `action` once at a time for `button`: while it runs the button is disabled, says what
 * is happening and is marked busy; a second click meanwhile does nothing.
 */
export async function busy(button, runningText, action) {
  if (button.dataset.busy === 'true') return undefined;
  const label = button.textContent;
  button.dataset.busy = 'true';
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = runningText;
  try {
    return await action();
  } finally {
    button.textContent = label;
    button.removeAttribute('aria-busy');
    delete button.dataset.busy;
    button.disabled = false;
    button.dispatchEvent(new Event('busy-end'));
  }
}

// Notices: a success text that fades after a while, and problems that stay until the cause
// is resolved (each under its own key, so that a later success of the same kind clears it).
let okTimer = 0;
const problems = new Map();

export function notice(text) {
  const box = $('notice');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(okTimer);
  okTimer = setTimeout(() => {
    box.hidden = true;
  }, 12000);
}

/** Hides the page's success notice: it belongs to the view it was given in. */
export function clearSuccess() {
  clearTimeout(okTimer);
  $('notice').hidden = true;
}

function renderProblems() {
  const box = $('problems');
  box.replaceChildren(...[...problems.values()].map(({ text, retry }) => h('p', {},
    text, retry ? h('button', { type: 'button', className: 'inline', dataset: { action: retry.action } }, retry.label) : null)));
  box.hidden = problems.size === 0;
}

/** Shows a problem until `resolve(key)`; `retry` is {label, action} of a button beside it. */
export function problem(key, text, retry = null) {
  clearSuccess();
  problems.set(key, { text, retry });
  renderProblems();
}

export function resolve(key) {
  if (problems.delete(key)) renderProblems();
}

export const hasProblems = () => problems.size > 0;

/**
 * Asks the person to confirm an action in the page's own dialog: a title, a sentence, the
 * things it concerns (at most 12 named, the rest counted) and the button's label. Resolves
 * to true when confirmed.
 */
export function confirmAction({ title, text, items = [], action }) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  const shown = items.slice(0, 12).map((t) => h('li', {}, t));
  if (items.length > 12) shown.push(h('li', { className: 'muted' }, `and ${count(items.length - 12)} more`));
  $('confirm-items').replaceChildren(...shown);
  $('confirm-items').hidden = items.length === 0;
  $('confirm-ok').textContent = action;
  dialog.returnValue = '';
  return new Promise((done) => {
    on(dialog, 'close', () => done(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}
