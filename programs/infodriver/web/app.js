// The infodriver host's operator page: the registered devices with their
// drivers and link states, and the chosen device's slots, kept live from the
// host's one event stream.
//
// Slot texts come from the drivers and the console: they are only ever set
// as text (textContent, title), never as markup.
'use strict';

const SLOTS = 4096;
const ROUTER_SLOT = 4093;
const CONSOLE_SLOT = 4094;
const FLASH_MS = 1500;          // how long a changed slot stays highlighted
const DEVICE_POLL_MS = 2000;    // registrations are not in the event stream
const REQUEST_TIMEOUT_MS = 15000;
const RETRY_FIRST_MS = 500;     // reconnection back-off, doubling up to
const RETRY_MAX_MS = 4000;
const OVERSCAN = 6;             // rows rendered above and below the visible ones

const $ = (id) => document.getElementById(id);
const rowHeight = () =>
  parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row')) || 26;

const state = {
  devices: new Map(),  // number -> { info, router, console, badgesAsked }
  device: 0,           // the chosen device, 0 for none
  texts: null,         // the chosen device's texts by slot (index 0 unused); null until loaded
  loading: null,       // events that arrived while the slots were being fetched
  loadSerial: 0,
  missing: false,      // the chosen device is not registered with this host
  changedAt: new Float64Array(SLOTS + 1),
  lastChange: null,    // { slot, at }
  filter: { first: 1, last: SLOTS, text: '' },
  view: [],            // the slots that pass the filter, in order
  viewIndex: new Int32Array(SLOTS + 1).fill(-1),  // slot -> position in view
  refilter: false,     // the text filter must be applied again before drawing
  selected: 0,
  editing: 0,
  pending: new Set(),  // slots whose change request is with the driver
};

// ---------------------------------------------------------------- the host

class HostError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One HTTP exchange with the host; the JSON answer, or a HostError carrying
// the host's own error text.
async function api(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const init = { method, cache: 'no-store', signal: controller.signal };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (err) {
      throw new HostError(0, err.name === 'AbortError' ? 'the host did not answer in time'
                                                       : 'the host cannot be reached');
    }
    let data = null;
    try {
      data = await res.json();
    } catch (err) {
      data = null;
    }
    if (!res.ok) {
      const text = data && typeof data.error === 'string' ? data.error : `the host answered ${res.status}`;
      throw new HostError(res.status, text);
    }
    return data;
  } finally {
    clearTimeout(timer);
  }
}

// ------------------------------------------------------- the event stream

let source = null;
let retryMs = RETRY_FIRST_MS;
let everConnected = false;

function setConnection(kind, text) {
  const el = $('connection');
  el.className = `connection ${kind}`;
  el.dataset.state = kind;
  el.textContent = text;
}

function connect() {
  setConnection(everConnected ? 'reconnecting' : 'connecting',
                everConnected ? 'Reconnecting…' : 'Connecting…');
  const es = new EventSource('/events');
  source = es;
  es.addEventListener('open', () => {
    everConnected = true;
    retryMs = RETRY_FIRST_MS;
    setConnection('live', 'Live');
    // Whatever happened while the stream was down is fetched afresh; events
    // from now on arrive on the stream.
    resync();
  });
  es.addEventListener('slot', (ev) => {
    let e;
    try {
      e = JSON.parse(ev.data);
    } catch (err) {
      return;
    }
    onSlot(e);
  });
  // The host dropped events this page was too slow to take: start over.
  es.addEventListener('lost', () => resync());
  es.addEventListener('error', () => {
    // The browser's own retry gives up on some failures; take it in hand.
    es.close();
    if (source !== es) return;
    source = null;
    setConnection(everConnected ? 'reconnecting' : 'connecting',
                  everConnected ? 'Reconnecting…' : 'Connecting…');
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  });
}

function onSlot(e) {
  if (!e || typeof e.slot !== 'number' || typeof e.device !== 'number' || typeof e.text !== 'string') return;
  if (e.slot < 1 || e.slot > SLOTS) return;
  const dev = state.devices.get(e.device);
  if (!dev) {
    refreshDevicesSoon();
  } else if (e.slot === ROUTER_SLOT || e.slot === CONSOLE_SLOT) {
    if (e.slot === ROUTER_SLOT) dev.router = e.text;
    else dev.console = e.text;
    drawDeviceRow(e.device);
  }
  if (e.device !== state.device) return;
  if (state.loading) state.loading.push(e);
  if (!state.texts) return;
  const now = Date.now();
  state.texts[e.slot] = e.text;
  state.changedAt[e.slot] = now;
  state.lastChange = { slot: e.slot, at: now };
  if (state.filter.text) state.refilter = true;
  scheduleDraw();
}

function resync() {
  for (const dev of state.devices.values()) dev.badgesAsked = false;
  refreshDevices();
  if (state.device) loadSlots();
}

// ---------------------------------------------------------------- devices

let pollTimer = 0;
let refreshing = false;
let refreshAgain = false;  // asked for while a refresh was under way

function refreshDevicesSoon() {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(refreshDevices, 100);
}

async function refreshDevices() {
  clearTimeout(pollTimer);
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = true;
  refreshAgain = false;
  try {
    const r = await api('GET', '/devices');
    const seen = new Set();
    for (const info of r.devices || []) {
      seen.add(info.device);
      let dev = state.devices.get(info.device);
      if (!dev) {
        dev = { info, router: null, console: null, badgesAsked: false };
        state.devices.set(info.device, dev);
      }
      dev.info = info;
    }
    for (const number of [...state.devices.keys()]) {
      if (!seen.has(number)) state.devices.delete(number);
    }
    drawDevices();
    for (const [number, dev] of state.devices) {
      if (!dev.badgesAsked) loadBadges(number, dev);
    }
    if (!state.device && state.devices.size) choose(wantedDevice() || [...state.devices.keys()][0]);
    if (state.device && state.missing && state.devices.has(state.device)) loadSlots();
  } catch (err) {
    // The connection indicator already tells that the host is away.
  } finally {
    refreshing = false;
    pollTimer = setTimeout(refreshDevices, refreshAgain ? 0 : DEVICE_POLL_MS);
  }
}

async function loadBadges(number, dev) {
  dev.badgesAsked = true;
  try {
    const r = await api('GET', `/devices/${number}/slots?first=${ROUTER_SLOT}&last=${CONSOLE_SLOT}`);
    for (const s of r.slots) {
      if (s.slot === ROUTER_SLOT) dev.router = s.text;
      if (s.slot === CONSOLE_SLOT) dev.console = s.text;
    }
    drawDeviceRow(number);
    if (number === state.device) drawHead();
  } catch (err) {
    dev.badgesAsked = false;
  }
}

function linkState(text) {
  if (text === '1') return { cls: 'up', word: 'up' };
  if (text === '0') return { cls: 'down', word: 'down' };
  if (text === null || text === undefined || text === '') return { cls: 'unknown', word: 'no report' };
  return { cls: 'unknown', word: `"${text}"` };
}

function modeText(mode) {
  if (mode === 1) return 'RxOnly';
  if (mode === 2) return 'TxRx';
  if (mode === 0) return 'not set';
  return `mode ${mode}`;
}

function setBadge(el, cls, text) {
  el.className = `badge ${cls}`;
  el.textContent = text;
}

const deviceRows = new Map();  // number -> <tr>

function drawDevices() {
  const body = $('devices').tBodies[0];
  const numbers = [...state.devices.keys()].sort((a, b) => a - b);
  for (const [number, tr] of deviceRows) {
    if (!state.devices.has(number)) {
      tr.remove();
      deviceRows.delete(number);
    }
  }
  let before = null;
  for (let i = numbers.length - 1; i >= 0; i--) {
    const number = numbers[i];
    let tr = deviceRows.get(number);
    if (!tr) {
      tr = document.createElement('tr');
      tr.dataset.device = String(number);
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = String(number);
      button.setAttribute('aria-label', `Device ${number}`);
      button.addEventListener('click', () => choose(number));
      const first = document.createElement('td');
      first.appendChild(button);
      tr.appendChild(first);
      for (const name of ['main', 'reserve', 'mode', 'router', 'console']) {
        const td = document.createElement('td');
        td.className = `d-${name}`;
        if (name !== 'mode') td.appendChild(document.createElement('span'));
        tr.appendChild(td);
      }
      deviceRows.set(number, tr);
    }
    if (tr.nextSibling !== before || tr.parentNode !== body) body.insertBefore(tr, before);
    before = tr;
    drawDeviceRow(number);
  }
  $('no-devices').hidden = numbers.length > 0;
}

function drawDeviceRow(number) {
  const tr = deviceRows.get(number);
  const dev = state.devices.get(number);
  if (!tr || !dev) return;
  const info = dev.info;
  // A device without a live main driver is a fault; without a reserve, normal.
  const main = info.link && info.linkAlive ? ['up', 'live'] : ['down', 'none'];
  const reserve = info.reserve && info.reserveAlive ? ['up', 'live'] : ['unknown', '—'];
  setBadge(tr.querySelector('.d-main span'), main[0], main[1]);
  setBadge(tr.querySelector('.d-reserve span'), reserve[0], reserve[1]);
  tr.querySelector('.d-mode').textContent = modeText(info.mode);
  const router = linkState(dev.router);
  const console_ = linkState(dev.console);
  setBadge(tr.querySelector('.d-router span'), router.cls, router.word);
  setBadge(tr.querySelector('.d-console span'), console_.cls, console_.word);
  tr.setAttribute('aria-current', number === state.device ? 'true' : 'false');
  if (number === state.device) drawHead();
}

function wantedDevice() {
  const m = /^#device=(\d{1,3})$/.exec(location.hash);
  return m ? Number(m[1]) : 0;
}

function choose(number) {
  if (number === state.device) return;
  const previous = state.device;
  cancelEdit();
  state.device = number;
  state.texts = null;
  state.loading = null;
  state.missing = false;
  state.changedAt.fill(0);
  state.lastChange = null;
  state.selected = 0;
  state.pending.clear();
  history.replaceState(null, '', `#device=${number}`);
  showMessage('', '');
  $('answer').textContent = '';
  hideCloseConfirm();
  drawDeviceRow(previous);
  drawDeviceRow(number);
  $('no-device').hidden = true;
  $('slots').hidden = true;  // until this device's slots are in
  $('requests').hidden = false;
  $('filter').hidden = false;
  drawHead();
  loadSlots();
}

// The chosen device's slots, all of them; events that arrive meanwhile are
// applied again on top, so none is lost to the fetch.
async function loadSlots() {
  const number = state.device;
  const serial = ++state.loadSerial;
  state.loading = [];
  let r;
  try {
    r = await api('GET', `/devices/${number}/slots`);
  } catch (err) {
    if (serial !== state.loadSerial) return;
    state.loading = null;
    if (err.status === 404) {
      state.missing = true;
      state.texts = null;
      $('slots').hidden = true;
      showMessage('error', `Device ${number} is not registered with this host.`);
    } else {
      showMessage('error', `The slots of device ${number} could not be read: ${err.message}.`);
    }
    return;
  }
  if (serial !== state.loadSerial || number !== state.device) return;
  const texts = new Array(SLOTS + 1).fill('');
  for (const s of r.slots || []) {
    if (s.slot >= 1 && s.slot <= SLOTS && typeof s.text === 'string') texts[s.slot] = s.text;
  }
  for (const e of state.loading) texts[e.slot] = e.text;
  state.loading = null;
  if (state.missing) showMessage('', '');
  state.missing = false;
  state.texts = texts;
  const dev = state.devices.get(number);
  if (dev) {
    dev.router = texts[ROUTER_SLOT];
    dev.console = texts[CONSOLE_SLOT];
    drawDeviceRow(number);
  }
  $('slots').hidden = false;
  applyFilter();
  drawHead();
  draw();
}

function drawHead() {
  const number = state.device;
  if (!number) return;
  $('device-title').textContent = `Device ${number}`;
  const dev = state.devices.get(number);
  const router = linkState(dev ? dev.router : null);
  const console_ = linkState(dev ? dev.console : null);
  const br = $('badge-router');
  const bc = $('badge-console');
  br.hidden = false;
  bc.hidden = false;
  setBadge(br, router.cls, `Router link ${router.word}`);
  setBadge(bc, console_.cls, `Console link ${console_.word}`);
  const last = state.lastChange;
  $('last-change').textContent = last ? `Last change: slot ${last.slot} at ${clock(last.at)}` : 'No change seen yet';
}

function clock(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

function showMessage(kind, text) {
  const el = $('message');
  el.className = `message ${kind}`;
  el.textContent = text;
}

// ----------------------------------------------------------------- filter

function readFilter() {
  const firstText = $('filter-first').value.trim();
  const lastText = $('filter-last').value.trim();
  const first = firstText === '' ? 1 : Number(firstText);
  const last = lastText === '' ? SLOTS : Number(lastText);
  const good = (n) => Number.isInteger(n) && n >= 1 && n <= SLOTS;
  if (!good(first) || !good(last)) return { error: 'Slots are numbered from 1 to 4096.' };
  if (first > last) return { error: 'The first slot must not be above the last.' };
  return { first, last, text: $('filter-text').value.toLowerCase() };
}

function onFilterInput() {
  const f = readFilter();
  const count = $('filter-count');
  if (f.error) {
    count.textContent = f.error;
    count.classList.add('error');
    return;
  }
  count.classList.remove('error');
  state.filter = f;
  applyFilter();
  $('slots-view').scrollTop = 0;
  draw();
}

function applyFilter() {
  state.refilter = false;
  const { first, last, text } = state.filter;
  const texts = state.texts;
  state.viewIndex.fill(-1);
  const view = [];
  if (texts) {
    for (let s = first; s <= last; s++) {
      if (text && !texts[s].toLowerCase().includes(text)) continue;
      state.viewIndex[s] = view.length;
      view.push(s);
    }
  }
  state.view = view;
  const total = last - first + 1;
  $('filter-count').textContent = text || total !== SLOTS
    ? `${view.length} of ${SLOTS} slots shown`
    : `${SLOTS} slots`;
  $('slots-spacer').style.height = `${view.length * rowHeight()}px`;
  $('slots-view').setAttribute('aria-rowcount', String(view.length));
  if (state.selected && state.viewIndex[state.selected] < 0) state.selected = 0;
}

// ------------------------------------------------------------- slot table

// Only the rows in sight (and a few around them) exist; they are reused as
// the table scrolls, so 4096 slots cost no more than a screenful.
const rowPool = [];
let drawQueued = false;
let flashTimer = 0;

function scheduleDraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(draw);
}

function makeRow() {
  const row = document.createElement('div');
  rowPool.push(row);
  row.className = 'row';
  row.setAttribute('role', 'row');
  for (const cls of ['c-slot', 'c-text', 'c-time']) {
    const span = document.createElement('span');
    span.className = cls;
    span.setAttribute('role', 'gridcell');
    row.appendChild(span);
  }
  $('slots-spacer').appendChild(row);
  return row;
}

// The row that holds the text field while a slot is edited; it stays in
// place when the table scrolls.
let editRow = null;

function draw() {
  drawQueued = false;
  if (!state.texts) return;
  if (state.refilter) applyFilter();
  drawHead();
  const viewport = $('slots-view');
  const h = rowHeight();
  const view = state.view;
  const top = viewport.scrollTop;
  const from = Math.max(0, Math.floor(top / h) - OVERSCAN);
  const to = Math.min(view.length - 1, Math.ceil((top + viewport.clientHeight) / h) + OVERSCAN);
  // A row keeps its slot while the slot stays in sight; rows whose slot went
  // out of sight take the slots that came in.
  const wanted = new Set();
  for (let i = from; i <= to; i++) if (view[i] !== state.editing) wanted.add(view[i]);
  const bySlot = new Map();
  const free = [];
  for (const row of rowPool) {
    const slot = Number(row.dataset.slot);
    if (!row.hidden && wanted.has(slot) && !bySlot.has(slot)) bySlot.set(slot, row);
    else free.push(row);
  }
  const now = Date.now();
  let nextExpiry = Infinity;
  const moved = [];
  for (let i = from; i <= to; i++) {
    const slot = view[i];
    if (slot === state.editing) continue;
    let row = bySlot.get(slot);
    if (!row) {
      row = free.pop() || makeRow();
      // A row that changes slots must not fade from its old slot's highlight.
      row.style.transition = 'none';
      moved.push(row);
    }
    fillRow(row, slot, i, h);
    const age = now - state.changedAt[slot];
    const changed = state.changedAt[slot] > 0 && age < FLASH_MS;
    row.classList.toggle('changed', changed);
    if (changed) nextExpiry = Math.min(nextExpiry, FLASH_MS - age);
  }
  for (const row of free) {
    // Out of use: it names no slot (ids must stay unique).
    row.hidden = true;
    delete row.dataset.slot;
    row.removeAttribute('id');
  }
  if (moved.length) {
    void viewport.offsetHeight;  // apply the new state before transitions return
    for (const row of moved) row.style.transition = '';
  }
  if (editRow) {
    const i = state.viewIndex[state.editing];
    if (i >= 0) {
      editRow.hidden = false;
      editRow.style.transform = `translateY(${i * h}px)`;
    }
  }
  viewport.setAttribute('aria-activedescendant', state.selected ? `slot-${state.selected}` : '');
  clearTimeout(flashTimer);
  if (nextExpiry !== Infinity) flashTimer = setTimeout(scheduleDraw, nextExpiry + 20);
}

function fillRow(row, slot, index, h) {
  row.hidden = false;
  if (row.dataset.slot !== String(slot)) {
    row.dataset.slot = String(slot);
    row.id = `slot-${slot}`;
    row.setAttribute('aria-rowindex', String(index + 1));
    row.children[0].textContent = String(slot);
  }
  row.style.transform = `translateY(${index * h}px)`;
  const text = state.texts[slot];
  const cell = row.children[1];
  if (cell.textContent !== text) {
    cell.textContent = text;
    cell.title = text;
  }
  const at = state.changedAt[slot];
  const time = at ? clock(at) : '';
  if (row.children[2].textContent !== time) row.children[2].textContent = time;
  row.classList.toggle('selected', slot === state.selected);
  row.classList.toggle('pending', state.pending.has(slot));
}

function select(slot) {
  state.selected = slot;
  const i = state.viewIndex[slot];
  if (i >= 0) {
    const viewport = $('slots-view');
    const h = rowHeight();
    if (i * h < viewport.scrollTop) viewport.scrollTop = i * h;
    else if ((i + 1) * h > viewport.scrollTop + viewport.clientHeight)
      viewport.scrollTop = (i + 1) * h - viewport.clientHeight;
  }
  draw();
}

function moveSelection(delta) {
  const view = state.view;
  if (!view.length) return;
  const at = state.selected ? state.viewIndex[state.selected] : -1;
  const next = at < 0 ? 0 : Math.max(0, Math.min(view.length - 1, at + delta));
  select(view[next]);
}

function onTableKey(ev) {
  if (state.editing || !state.texts) return;
  const page = Math.max(1, Math.floor($('slots-view').clientHeight / rowHeight()) - 1);
  switch (ev.key) {
    case 'ArrowDown': moveSelection(1); break;
    case 'ArrowUp': moveSelection(-1); break;
    case 'PageDown': moveSelection(page); break;
    case 'PageUp': moveSelection(-page); break;
    case 'Home': moveSelection(-SLOTS); break;
    case 'End': moveSelection(SLOTS); break;
    case 'Enter':
    case 'F2':
      if (!state.selected) moveSelection(0);
      if (state.selected) startEdit(state.selected);
      break;
    default: return;
  }
  ev.preventDefault();
}

// ---------------------------------------------------------------- editing

function startEdit(slot) {
  if (!state.texts || state.pending.has(slot)) return;
  cancelEdit();
  state.selected = slot;
  state.editing = slot;
  editRow = document.createElement('div');
  editRow.className = 'row selected editing';
  editRow.id = `slot-${slot}`;
  editRow.setAttribute('role', 'row');
  const num = document.createElement('span');
  num.className = 'c-slot';
  num.textContent = String(slot);
  const cell = document.createElement('span');
  cell.className = 'c-text';
  const input = document.createElement('input');
  input.type = 'text';
  input.value = state.texts[slot];
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.setAttribute('aria-label', `New text for slot ${slot}; Enter sends it to the driver, Escape cancels`);
  cell.appendChild(input);
  const hint = document.createElement('span');
  hint.className = 'c-time';
  hint.textContent = 'Enter / Esc';
  editRow.append(num, cell, hint);
  $('slots-spacer').appendChild(editRow);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      commitEdit(slot, input.value);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      cancelEdit();
      $('slots-view').focus();
    }
  });
  input.addEventListener('blur', () => {
    if (state.editing === slot) cancelEdit();
  });
  draw();
  input.focus();
  input.select();
}

function cancelEdit() {
  if (!state.editing) return;
  state.editing = 0;
  const row = editRow;
  editRow = null;
  if (row) row.remove();
  scheduleDraw();
}

// A change request goes to the driver through the host; the table changes
// only when the driver publishes the slot.
async function commitEdit(slot, text) {
  const number = state.device;
  state.editing = 0;
  state.pending.add(slot);
  const row = editRow;
  editRow = null;
  $('slots-view').focus();
  if (row) row.remove();
  draw();
  showMessage('', `Slot ${slot}: sent to the driver…`);
  try {
    const r = await api('PUT', `/devices/${number}/slots/${slot}`, { text });
    if (number !== state.device) return;
    showMessage('ok', `Slot ${slot}: the driver took the request and left the text "${r.text}".`);
  } catch (err) {
    if (number !== state.device) return;
    const status = err.status ? ` (HTTP ${err.status})` : '';
    showMessage('error', `Slot ${slot} not changed: ${err.message}${status}.`);
  } finally {
    state.pending.delete(slot);
    scheduleDraw();
  }
}

// --------------------------------------------------------------- requests

const REQUESTS = {
  gorxonly: { label: 'Go RxOnly', yesNo: true },
  gotxrx: { label: 'Go TxRx', yesNo: true },
  inqgotxrx: { label: 'Could you go TxRx?', yesNo: true },
  deviceidinuse: { label: 'Device in use', yesNo: true },
  alive: { label: 'Alive?', yesNo: false },
  close: { label: 'Close', yesNo: false },
};

function showAnswer(kind, text) {
  const el = $('answer');
  el.className = `answer ${kind}`;
  el.textContent = text;
}

async function sendRequest(name) {
  const number = state.device;
  if (!number) return;
  const toReserve = $('request-link').value === 'reserve';
  const { label, yesNo } = REQUESTS[name];
  const who = `${toReserve ? 'reserve' : 'main'} driver of device ${number}`;
  showAnswer('', `${label}: asking the ${who}…`);
  try {
    const r = await api('POST', `/devices/${number}/requests/${name}${toReserve ? '?link=reserve' : ''}`);
    let meaning = '';
    if (yesNo && r.result === 1) meaning = ' (yes)';
    else if (yesNo && r.result === 0) meaning = ' (no)';
    showAnswer('ok', `${label}: the ${who} answered ${r.result}${meaning}.`);
  } catch (err) {
    const status = err.status ? ` (HTTP ${err.status})` : '';
    showAnswer('error', `${label}: ${err.message}${status}.`);
  }
  refreshDevicesSoon();
}

function showCloseConfirm() {
  const toReserve = $('request-link').value === 'reserve';
  $('close-question').textContent = `Close the ${toReserve ? 'reserve' : 'main'} driver of device ${state.device}?`;
  $('close-confirm').hidden = false;
  $('close-ask').hidden = true;
  $('close-no').focus();
}

function hideCloseConfirm() {
  $('close-confirm').hidden = true;
  $('close-ask').hidden = false;
}

// ------------------------------------------------------------------ start

function start() {
  for (const button of document.querySelectorAll('[data-request]')) {
    button.addEventListener('click', () => sendRequest(button.dataset.request));
  }
  $('close-ask').addEventListener('click', showCloseConfirm);
  $('close-no').addEventListener('click', () => {
    hideCloseConfirm();
    $('close-ask').focus();
  });
  $('close-yes').addEventListener('click', () => {
    hideCloseConfirm();
    $('close-ask').focus();
    sendRequest('close');
  });
  $('close-confirm').addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      hideCloseConfirm();
      $('close-ask').focus();
    }
  });

  const filter = $('filter');
  filter.addEventListener('submit', (ev) => ev.preventDefault());
  for (const id of ['filter-first', 'filter-last', 'filter-text']) $(id).addEventListener('input', onFilterInput);

  const viewport = $('slots-view');
  viewport.addEventListener('scroll', scheduleDraw, { passive: true });
  viewport.addEventListener('keydown', onTableKey);
  viewport.addEventListener('focus', () => {
    if (!state.selected && state.view.length) select(state.view[0]);
  });
  viewport.addEventListener('click', (ev) => {
    const row = ev.target.closest('.row');
    if (!row || row === editRow || !row.dataset.slot) return;
    select(Number(row.dataset.slot));
  });
  viewport.addEventListener('dblclick', (ev) => {
    const row = ev.target.closest('.row');
    if (row && row !== editRow && row.dataset.slot) startEdit(Number(row.dataset.slot));
  });
  window.addEventListener('resize', scheduleDraw);

  const wanted = wantedDevice();
  if (wanted) choose(wanted);
  connect();
  refreshDevices();
}

start();
