// The infodriver host's operator page: the registered devices with their
// drivers and link states, the chosen device's driver as its window shows it
// (title, counters, link states, list lines) and the device's slots with
// what each one means, kept live from the host's one event stream. While
// the page has lost the host, everything is shown as last known.
//
// Slot texts, titles and list lines come from the drivers and the console:
// they are only ever set as text (textContent, title), never as markup.
'use strict';

const SLOTS = 4096;
const ROUTER_SLOT = 4093;
const CONSOLE_SLOT = 4094;
const FLASH_MS = 1500;          // how long a changed slot stays highlighted
const DEVICE_POLL_MS = 2000;    // registrations are not in the event stream
const REQUEST_TIMEOUT_MS = 15000;
const RETRY_FIRST_MS = 500;     // reconnection back-off, doubling up to
const RETRY_MAX_MS = 4000;
const SILENCE_MS = 6000;        // the host says "alive" each quiet second; this long without a word, it is lost
const OVERSCAN = 6;             // rows rendered above and below the visible ones
const MAX_LINES = 5000;         // list lines the page keeps per driver
const DEFAULT_SOURCES = 128;    // the driver's sources 0 to Max_Sces, 128 unless its profile says otherwise
const ROLES = ['main', 'reserve'];

const $ = (id) => document.getElementById(id);
const rowHeight = () =>
  parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row')) || 26;

const state = {
  // number -> { info (from /devices), drivers: [main, reserve] (their states
  // as the host tells them), slots: { router, console } (the link slots' texts
  // as last published) }
  devices: new Map(),
  device: 0,           // the chosen device, 0 for none
  texts: null,         // the chosen device's texts by slot (index 0 unused); null until loaded
  loading: null,       // events that arrived while the slots were being fetched
  loadSerial: 0,
  missing: false,      // the chosen device is not registered with this host
  changedAt: new Float64Array(SLOTS + 1),  // the host's time of each slot's last change
  flashAt: new Float64Array(SLOTS + 1),    // when this page saw each slot published
  lastChange: null,    // { slot, at }: the host's last change of the device
  filter: { first: 1, last: SLOTS, text: '' },
  view: [],            // the slots that pass the filter, in order
  viewIndex: new Int32Array(SLOTS + 1).fill(-1),  // slot -> position in view
  refilter: false,     // the text filter must be applied again before drawing
  selected: 0,
  editing: 0,
  pending: new Set(),  // slots whose change request is with the driver
  live: false,         // the event stream is up and the page has caught up
  lastHeard: 0,        // when the host last said anything on the stream
  lines: {
    role: 0,           // the driver shown: 0 main, 1 reserve
    of: [[], []],      // the chosen device's drivers' lines, { seq, at, text }, oldest first
    loading: null,     // line events that arrived while the lines were being fetched
    serial: 0,
    filter: '',
    view: [],          // the lines that pass the filter (frozen while paused)
    paused: false,
    unseen: 0,         // lines that came while paused
    stick: true,       // keep the newest line in sight
    autoTop: 0,        // where the page last scrolled the list itself
  },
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
let retryTimer = 0;
let everConnected = false;

function setConnection(kind, text) {
  const el = $('connection');
  el.className = `connection ${kind}`;
  el.dataset.state = kind;
  el.textContent = text;
}

// One stream: every publication and every driver's state, and the list
// lines of the chosen device's drivers.
function streamPath() {
  return state.device ? `/events?status=1&lines=${state.device}` : '/events?status=1';
}

function connect() {
  if (!state.live) {
    setConnection(everConnected ? 'reconnecting' : 'connecting',
                  everConnected ? 'Reconnecting…' : 'Connecting…');
  }
  const es = new EventSource(streamPath());
  source = es;
  const heard = (fn) => (ev) => {
    if (source !== es) return;
    state.lastHeard = Date.now();
    if (fn) fn(ev);
  };
  const parsed = (fn) => heard((ev) => {
    let e;
    try {
      e = JSON.parse(ev.data);
    } catch (err) {
      return;
    }
    fn(e);
  });
  es.addEventListener('open', heard(() => {
    everConnected = true;
    retryMs = RETRY_FIRST_MS;
    setConnection('live', 'Live');
    // Whatever happened while the stream was down is fetched afresh; events
    // from now on arrive on the stream.
    resync(true);
  }));
  es.addEventListener('slot', parsed(onSlot));
  es.addEventListener('driver', parsed(onDriver));
  es.addEventListener('line', parsed(onLine));
  es.addEventListener('alive', heard(null));
  // The host dropped events this page was too slow to take: start over.
  es.addEventListener('lost', heard(() => resync(false)));
  es.addEventListener('error', () => {
    if (source === es) lost();
  });
}

// The stream is gone (or silent): show what is shown as last known, and
// connect again after a while.
function lost() {
  if (source) source.close();
  source = null;
  goStale();
  setConnection(everConnected ? 'reconnecting' : 'connecting',
                everConnected ? 'Reconnecting…' : 'Connecting…');
  clearTimeout(retryTimer);
  retryTimer = setTimeout(connect, retryMs);
  retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
}

// A new stream for another chosen device, without showing the page as lost.
function restartStream() {
  if (!source) return;  // the stream is away; it comes back with the new device
  source.close();
  source = null;
  clearTimeout(retryTimer);
  connect();
}

// A host that stopped answering without closing the stream is lost too.
function watchSilence() {
  if (source && source.readyState === EventSource.OPEN && Date.now() - state.lastHeard > SILENCE_MS) lost();
}

function goStale() {
  if (!state.live) return;
  state.live = false;
  const at = clock(state.lastHeard || Date.now());
  const note = $('stale-note');
  note.textContent = `Not live: the page has lost the host. Everything below is as last known at ${at}.`;
  note.hidden = false;
  document.body.classList.add('stale');
  drawStale(at);
}

function goLive() {
  if (state.live || !source) return;
  state.live = true;
  $('stale-note').hidden = true;
  document.body.classList.remove('stale');
  drawStale(null);
}

// Every device row, badge and slot, stale or not.
function drawStale(at) {
  const title = at ? `Last known at ${at}` : '';
  for (const tr of deviceRows.values()) {
    tr.classList.toggle('stale', !!at);
    tr.title = title;
  }
  for (const id of ['badge-driver', 'badge-mode', 'badge-router', 'badge-console']) {
    $(id).classList.toggle('stale', !!at);
  }
  $('slots').classList.toggle('stale', !!at);
  $('slots').title = title;
  $('driver').classList.toggle('stale', !!at);
  $('driver').title = title;
  $('slots-time-head').textContent = at ? `Last change (as of ${at})` : 'Last change';
}

function onSlot(e) {
  if (!e || typeof e.slot !== 'number' || typeof e.device !== 'number' || typeof e.text !== 'string') return;
  if (e.slot < 1 || e.slot > SLOTS) return;
  const changed = typeof e.changed === 'number' ? e.changed : 0;
  const dev = state.devices.get(e.device);
  if (!dev) {
    refreshDevicesSoon();
  } else {
    if (e.slot === ROUTER_SLOT) dev.slots.router = e.text;
    if (e.slot === CONSOLE_SLOT) dev.slots.console = e.text;
    if (changed && (!dev.info.lastChange || changed >= dev.info.lastChange.at)) {
      dev.info.lastChange = { slot: e.slot, at: changed };
    }
    if (e.slot === ROUTER_SLOT || e.slot === CONSOLE_SLOT) drawDeviceRow(e.device);
  }
  if (e.device !== state.device) return;
  if (state.loading) state.loading.push(e);
  if (!state.texts) return;
  state.texts[e.slot] = e.text;
  if (changed) state.changedAt[e.slot] = changed;
  state.flashAt[e.slot] = Date.now();
  if (changed && (!state.lastChange || changed >= state.lastChange.at)) state.lastChange = { slot: e.slot, at: changed };
  if (state.filter.text) state.refilter = true;
  scheduleDraw();
}

// A driver's state changed (a status, its going, a new driver in its role).
function onDriver(e) {
  if (!e || typeof e.device !== 'number' || (e.role !== 'main' && e.role !== 'reserve')) return;
  const dev = state.devices.get(e.device);
  if (!dev) {
    refreshDevicesSoon();
    return;
  }
  const role = e.role === 'main' ? 0 : 1;
  const before = dev.drivers[role];
  dev.drivers[role] = e;
  drawDeviceRow(e.device);
  if (e.device !== state.device) return;
  // Another driver in the role (registered anew, or the reserve took over):
  // its lines are fetched as the host keeps them.
  if (!before || before.known !== e.known || before.live !== e.live) loadDriver();
  drawDriver();
}

function onLine(e) {
  if (!e || e.device !== state.device || typeof e.text !== 'string' || typeof e.seq !== 'number') return;
  const role = e.role === 'reserve' ? 1 : 0;
  const line = { seq: e.seq, at: typeof e.at === 'number' ? e.at : 0, text: e.text, role };
  if (state.lines.loading) {
    state.lines.loading.push(line);
    return;
  }
  addLine(role, line);
}

async function resync(afterConnect) {
  const jobs = [refreshDevices()];
  if (state.device) jobs.push(loadSlots(), loadDriver());
  await Promise.all(jobs);
  if (afterConnect) goLive();
}

// ---------------------------------------------------------------- devices

let pollTimer = 0;
let refreshing = null;      // the refresh under way
let refreshAgain = false;   // asked for while a refresh was under way

function refreshDevicesSoon() {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(refreshDevices, 100);
}

function refreshDevices() {
  clearTimeout(pollTimer);
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshAgain = false;
  refreshing = fetchDevices().finally(() => {
    refreshing = null;
    pollTimer = setTimeout(refreshDevices, refreshAgain ? 0 : DEVICE_POLL_MS);
  });
  return refreshing;
}

async function fetchDevices() {
  try {
    const r = await api('GET', '/devices');
    const seen = new Set();
    for (const info of r.devices || []) {
      seen.add(info.device);
      let dev = state.devices.get(info.device);
      if (!dev) {
        dev = { info, drivers: [null, null], slots: {} };
        state.devices.set(info.device, dev);
      }
      dev.info = info;
      if (info.drivers) dev.drivers = [info.drivers.main || null, info.drivers.reserve || null];
      // The host's judgement of the links includes the link slots.
      delete dev.slots.router;
      delete dev.slots.console;
    }
    for (const number of [...state.devices.keys()]) {
      if (!seen.has(number)) state.devices.delete(number);
    }
    drawDevices();
    // The device list may come after the chosen device's slots.
    if (state.device && state.texts) {
      const last = hostsLastChange(state.lastChange);
      if (last !== state.lastChange) {
        state.lastChange = last;
        drawHead();
      }
    }
    if (!state.device && state.devices.size) choose(wantedDevice() || [...state.devices.keys()][0]);
    if (state.device && state.missing && state.devices.has(state.device)) {
      loadSlots();
      loadDriver();
    }
    if (state.device) drawDriver();
  } catch (err) {
    // The connection indicator already tells that the host is away.
  }
}

// A link's state as the device's main driver judges it: from its status,
// else from the link's slot as last published, else as the host last told.
function linkState(dev, link) {
  const main = dev ? dev.drivers[0] : null;
  const judged = main && main.status ? main.status[link] : undefined;
  const word = typeof judged === 'string' ? judged
    : dev && dev.slots[link] !== undefined ? slotWord(dev.slots[link])
    : dev && typeof dev.info[link] === 'string' ? dev.info[link] : 'unknown';
  if (word === 'up') return { cls: 'up', word: 'up' };
  if (word === 'down') return { cls: 'down', word: 'down' };
  if (word === 'connecting' || word === 'silent') return { cls: 'warn', word };
  if (word === 'unknown') return { cls: 'unknown', word: 'no report' };
  return { cls: 'unknown', word };
}

function slotWord(text) {
  if (text === '1') return 'up';
  if (text === '0') return 'down';
  if (text === null || text === undefined || text === '') return 'unknown';
  return `"${text}"`;
}

// The driver's own mode, or null when it has not told it.
function driverMode(dev) {
  const main = dev ? dev.drivers[0] : null;
  if (main && main.status && typeof main.status.mode === 'number') return main.status.mode;
  if (dev && typeof dev.info.driverMode === 'number') return dev.info.driverMode;
  return null;
}

function modeText(mode) {
  if (mode === null) return 'unknown';
  if (mode === 1) return 'RxOnly';
  if (mode === 2) return 'TxRx';
  if (mode === 0) return 'not set';
  return `mode ${mode}`;
}

// A driver's presence: live, gone (it was there and went) or none.
function presence(dev, role) {
  const d = dev ? dev.drivers[role] : null;
  if (d) return d.live ? 'live' : d.known ? 'gone' : 'none';
  const info = dev ? dev.info : {};
  if (role === 0) return info.linkAlive ? 'live' : info.gone ? 'gone' : 'none';
  return info.reserveAlive ? 'live' : info.reserveGone ? 'gone' : 'none';
}

function setBadge(el, cls, text) {
  el.classList.remove('up', 'down', 'unknown', 'warn');
  el.classList.add('badge', cls);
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
      // A row that comes while the page shows it has lost the host is as
      // stale as the others (not while the first connection loads).
      if (!$('stale-note').hidden) {
        tr.classList.add('stale');
        tr.title = $('slots').title;
      }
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
  // A device without a live main driver is a fault; without a reserve, normal.
  const main = presence(dev, 0);
  const reserve = presence(dev, 1);
  setBadge(tr.querySelector('.d-main span'), main === 'live' ? 'up' : 'down', main);
  setBadge(tr.querySelector('.d-reserve span'), reserve === 'live' ? 'up' : reserve === 'gone' ? 'down' : 'unknown',
           reserve === 'none' ? '—' : reserve);
  const mode = driverMode(dev);
  const modeCell = tr.querySelector('.d-mode');
  modeCell.textContent = modeText(mode);
  modeCell.title = mode === null ? 'The driver has not told its mode' : 'The driver\'s own mode';
  const router = linkState(dev, 'router');
  const console_ = linkState(dev, 'console');
  setBadge(tr.querySelector('.d-router span'), router.cls, router.word);
  setBadge(tr.querySelector('.d-console span'), console_.cls, console_.word);
  // What a driver that went told last is kept, and shown as not live.
  for (const name of ['mode', 'router', 'console']) tr.querySelector(`.d-${name}`).classList.toggle('gone-cell', main === 'gone');
  tr.setAttribute('aria-current', number === state.device ? 'true' : 'false');
  if (number === state.device) {
    drawHead();
    drawDriver();
  }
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
  state.flashAt.fill(0);
  const dev = state.devices.get(number);
  state.lastChange = dev && dev.info.lastChange ? dev.info.lastChange : null;
  state.selected = 0;
  state.pending.clear();
  resetLines();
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
  $('driver').hidden = false;
  drawHead();
  drawDriver();
  if (source) {
    // The new stream fetches everything afresh once it is open.
    restartStream();
  } else {
    loadSlots();
    loadDriver();
  }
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
  state.changedAt.fill(0);
  for (const s of r.slots || []) {
    if (!(s.slot >= 1 && s.slot <= SLOTS) || typeof s.text !== 'string') continue;
    texts[s.slot] = s.text;
    if (typeof s.changed === 'number') state.changedAt[s.slot] = s.changed;
  }
  for (const e of state.loading) {
    texts[e.slot] = e.text;
    if (typeof e.changed === 'number') state.changedAt[e.slot] = e.changed;
  }
  state.loading = null;
  if (state.missing) showMessage('', '');
  state.missing = false;
  state.texts = texts;
  // The device's last change is the latest of its slots' as the host keeps them.
  let last = null;
  for (let s = 1; s <= SLOTS; s++) {
    if (state.changedAt[s] && (!last || state.changedAt[s] > last.at)) last = { slot: s, at: state.changedAt[s] };
  }
  state.lastChange = hostsLastChange(last);
  const dev = state.devices.get(number);
  if (dev) {
    dev.slots.router = texts[ROUTER_SLOT];
    dev.slots.console = texts[CONSOLE_SLOT];
    drawDeviceRow(number);
  }
  $('slots').hidden = false;
  applyFilter();
  drawHead();
  draw();
}

// Slots changed within one millisecond carry the same time: which of them
// came last is the host's word, when it names one of them.
function hostsLastChange(last) {
  const dev = state.devices.get(state.device);
  const told = dev && dev.info.lastChange;
  if (last && told && told.at === last.at && state.changedAt[told.slot] === told.at) return told;
  return last;
}

function drawHead() {
  const number = state.device;
  if (!number) return;
  $('device-title').textContent = `Device ${number}`;
  const dev = state.devices.get(number);
  const router = linkState(dev, 'router');
  const console_ = linkState(dev, 'console');
  for (const id of ['badge-driver', 'badge-mode', 'badge-router', 'badge-console']) $(id).hidden = false;
  const main = presence(dev, 0);
  const d = dev ? dev.drivers[0] : null;
  setBadge($('badge-driver'), main === 'live' ? 'up' : 'down',
           main === 'live' ? 'Driver live' : main === 'gone' ? `Driver gone since ${clock(d && d.goneAt ? d.goneAt : Date.now())}` : 'No driver');
  const mode = driverMode(dev);
  setBadge($('badge-mode'), mode === 2 ? 'up' : mode === 1 ? 'warn' : 'unknown', `Mode ${modeText(mode)}`);
  setBadge($('badge-router'), router.cls, `Router link ${router.word}`);
  setBadge($('badge-console'), console_.cls, `Console link ${console_.word}`);
  const last = state.lastChange;
  $('last-change').textContent = last ? `Last change: slot ${last.slot} at ${when(last.at)}` : 'No change yet';
}

function clock(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

// A time of the host's: the clock alone today, with the date before.
function when(ms) {
  const d = new Date(ms);
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return clock(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function showMessage(kind, text) {
  const el = $('message');
  el.className = `message ${kind}`;
  el.textContent = text;
}

// --------------------------------------------------------------- slot map

// What each slot means as the driver uses it: request slots are written by
// the control system and become commands to the console, state slots are
// written by the driver. n is the slot's number within its range.
const SLOT_PLAN = [
  // first, last, the slot before the range's first, meaning
  [1, 255, 0, (n) => `channel ${n}: open, on master, on air`],
  [300, 300, 0, () => 'user function request: channel, function 1 to 4, value'],
  [301, 555, 300, (n) => `channel ${n} user functions: 1, 2, 3, 4`],
  [600, 600, 0, () => 'user parameter request: parameter, 1 or 2, value'],
  [601, 855, 600, (n) => `user parameter ${n}: 1, 2`],
  [900, 900, 0, () => 'strip label request: strip, label'],
  [901, 948, 900, (n) => `strip ${n}: label`],
  [999, 999, 0, () => 'clean-feed bus request: bus, mode 1 to 5, value'],
  [1000, 1000, 0, () => 'clean-feed request: channel (999: all buses), mode 1 to 6, value'],
  [1001, 1255, 1000, (n) => `channel ${n} bus: cue 1, cue 2, clean feed, silence, talkback inhibit, cue lock`],
  [1261, 1262, 1260, (n) => `cue selection ${n}: text`],
  [1300, 1300, 0, () => 'input label request: channel, label'],
  [1301, 1555, 1300, (n) => `input ${n}: label`],
  [2001, 2256, 2000, (n) => `destination ${n}: source`],
  [2300, 2300, 0, () => 'output gain request: output, value 0 to 1020'],
  [2301, 2555, 2300, (n) => `output ${n} gain: raw, dB`],
  [2600, 2600, 0, () => 'patch output gain request: output, value 0 to 1020'],
  [2601, 2855, 2600, (n) => `patch output ${n} gain: raw, dB`],
  [3000, 3000, 0, () => 'equaliser request: channel, parameter 1 to 13, value'],
  [3001, 3255, 3000, (n) => `channel ${n} equaliser: on; per band gain raw, dB, Q raw, Q, frequency raw, frequency`],
  [3300, 3300, 0, () => 'dynamics request: channel, 1, value'],
  [3301, 3555, 3300, (n) => `channel ${n}: dynamics`],
  [3600, 3600, 0, () => 'pan request: channel, 1 state or 2 value, value'],
  [3601, 3855, 3600, (n) => `channel ${n} pan: state, value`],
  [4001, 4001, 0, () => 'raw request to the console (diagnostics mode only)'],
  [4093, 4093, 0, () => 'router link: 1 up, 0 down'],
  [4094, 4094, 0, () => 'console link: 1 alive, 0 down'],
  [4095, 4095, 0, () => 'loop test request: any text, copied to slot 4096'],
  [4096, 4096, 0, () => 'the last text written to slot 4095'],
];

// The sizes the chosen device's driver told, where it did.
function deviceSizes() {
  const dev = state.devices.get(state.device);
  const status = dev && dev.drivers[0] && dev.drivers[0].status ? dev.drivers[0].status : {};
  return {
    destinations: typeof status.max_destinations === 'number' ? status.max_destinations : null,
    sources: typeof status.max_sources === 'number' ? status.max_sources : null,
  };
}

let meanings = null;  // by slot, for the sizes in meaningsFor
let meaningsFor = '';

function slotMeaning(slot) {
  const sizes = deviceSizes();
  const key = `${sizes.destinations}`;
  if (!meanings || meaningsFor !== key) {
    meanings = new Array(SLOTS + 1).fill('');
    for (const [first, last, base, fn] of SLOT_PLAN) {
      for (let s = first; s <= last; s++) meanings[s] = fn(s - base);
    }
    if (sizes.destinations !== null) {
      for (let d = sizes.destinations + 1; d <= 256; d++) meanings[2000 + d] = `destination ${d}: not configured`;
    }
    meaningsFor = key;
  }
  return meanings[slot];
}

// The sources a routing slot takes, or null for any other slot.
function routeRange(slot) {
  const sizes = deviceSizes();
  const dests = sizes.destinations !== null ? sizes.destinations : 256;
  if (slot < 2001 || slot > 2000 + dests) return null;
  const max = sizes.sources !== null ? sizes.sources : DEFAULT_SOURCES;
  return {
    min: 0,
    max,
    text: sizes.sources !== null ? `0 to ${max}` : `0 to ${max} (default)`,
    why: sizes.sources !== null ? 'The sources the driver takes'
      : 'The driver\'s default sources; its profile (Max_Sces) may set another number',
    takes: (v) => /^\d{1,6}$/.test(v) && Number(v) <= max,
  };
}

// ------------------------------------------------------------- driver view

// The chosen device's driver (main or reserve) as its window shows it.
function drawDriver() {
  if (!state.device) return;
  const L = state.lines;
  const dev = state.devices.get(state.device);
  const reserveKnown = !!(dev && dev.drivers[1] && dev.drivers[1].known);
  $('driver-role').hidden = !reserveKnown && L.role === 0;
  $('driver-role').value = String(L.role);
  const d = dev ? dev.drivers[L.role] : null;
  const st = d && d.status ? d.status : {};
  let cls = 'up';
  let text = 'Live';
  if (!d || !d.known) {
    cls = 'unknown';
    text = L.role ? 'No reserve driver' : 'No driver';
  } else if (!d.live) {
    cls = 'down';
    text = `Gone since ${clock(d.goneAt || Date.now())}`;
  } else if (!d.statusAt) {
    cls = 'unknown';
    text = 'Live; it tells nothing of itself';
  }
  setBadge($('driver-state'), cls, text);
  const title = typeof st.title === 'string' ? st.title : '';
  if ($('driver-title').textContent !== title) {
    $('driver-title').textContent = title;
    $('driver-title').title = title;
  }
  const now = Date.now();
  const pad = (v) => (typeof v === 'number' ? String(v).padStart(8, '0') : '');
  for (const link of ['router', 'console', 'device']) {
    const tr = $('driver-counters').querySelector(`tr[data-link="${link}"]`);
    const cell = (k) => tr.querySelector(`.k-${k}`);
    cell('tx').textContent = pad(st[`${link}_tx`]);
    cell('rx').textContent = pad(st[`${link}_rx`]);
    if (link === 'device') continue;
    let badge = cell('state').firstChild;
    if (!badge) {
      badge = document.createElement('span');
      cell('state').appendChild(badge);
    }
    const ls = L.role === 0 ? linkState(dev, link)
      : typeof st[link] === 'string' ? { cls: st[link] === 'up' ? 'up' : st[link] === 'down' ? 'down' : 'warn', word: st[link] }
      : { cls: 'unknown', word: 'no report' };
    setBadge(badge, ls.cls, ls.word);
    const last = st[`${link}_last_rx`];
    cell('last').textContent = typeof last !== 'number' ? '' : last === 0 ? 'none yet'
      : `${Math.max(0, (now - last) / 1000).toFixed(1)} s ago`;
    cell('last').title = typeof last === 'number' && last ? when(last) : '';
    cell('reconnects').textContent = typeof st[`${link}_reconnects`] === 'number' ? String(st[`${link}_reconnects`]) : '';
  }
  const total = (v) => (typeof v === 'number' ? String(v) : '—');
  $('driver-publications').textContent = total(st.publications);
  $('driver-taken').textContent = total(st.requests_taken);
  $('driver-refused').textContent = total(st.requests_refused);
}

function resetLines() {
  const L = state.lines;
  L.role = 0;
  L.of = [[], []];
  L.loading = null;
  L.serial++;
  L.unseen = 0;
  L.stick = true;
  L.autoTop = 0;
  rebuildLineView();
}

// The chosen device's drivers as the host keeps them, with their last lines;
// lines that arrive meanwhile are added on top, so none is lost to the fetch.
async function loadDriver() {
  const number = state.device;
  if (!number) return;
  const L = state.lines;
  const serial = ++L.serial;
  L.loading = [];
  let r;
  try {
    r = await api('GET', `/devices/${number}/driver`);
  } catch (err) {
    if (serial === L.serial) L.loading = null;
    return;
  }
  if (serial !== L.serial || number !== state.device) return;
  const dev = state.devices.get(number);
  ROLES.forEach((name, role) => {
    const v = r[name];
    if (!v || typeof v !== 'object') return;
    L.of[role] = (Array.isArray(v.lines) ? v.lines : [])
      .filter((l) => l && typeof l.text === 'string' && typeof l.seq === 'number')
      .map((l) => ({ seq: l.seq, at: typeof l.at === 'number' ? l.at : 0, text: l.text, role }));
    if (dev) {
      const view = { ...v, device: number };
      delete view.lines;
      dev.drivers[role] = view;
    }
  });
  const last = L.of.map((lines) => (lines.length ? lines[lines.length - 1].seq : 0));
  const waiting = L.loading;
  L.loading = null;
  for (const l of waiting) if (l.seq > last[l.role]) L.of[l.role].push(l);
  for (const role of [0, 1]) trimLines(role);
  rebuildLineView();
  drawDeviceRow(number);
}

function trimLines(role) {
  const lines = state.lines.of[role];
  if (lines.length <= MAX_LINES) return false;
  lines.splice(0, lines.length - MAX_LINES + 1000);
  return true;
}

function lineMatches(line) {
  const f = state.lines.filter;
  return !f || line.text.toLowerCase().includes(f);
}

function addLine(role, line) {
  const L = state.lines;
  L.of[role].push(line);
  const trimmed = trimLines(role);
  if (role !== L.role || !lineMatches(line)) return;
  if (L.paused) {
    L.unseen++;
    drawLineCount();
    return;
  }
  if (trimmed) {
    rebuildLineView();
    return;
  }
  L.view.push(line);
  $('lines-spacer').style.height = `${L.view.length * lineHeight()}px`;
  drawLineCount();
  scheduleLinesDraw();
}

function rebuildLineView() {
  const L = state.lines;
  L.view = L.of[L.role].filter(lineMatches);
  L.unseen = 0;
  const height = L.view.length * lineHeight();
  // A shorter list moves the browser's scroll position up by itself: that
  // is not the user scrolling away from the end.
  L.autoTop = Math.min(L.autoTop, Math.max(0, height - $('lines-view').clientHeight));
  $('lines-spacer').style.height = `${height}px`;
  drawLineCount();
  scheduleLinesDraw();
}

function drawLineCount() {
  const L = state.lines;
  const all = L.of[L.role].length;
  $('lines-count').textContent = L.paused ? `Paused: ${L.view.length} lines shown, ${L.unseen} new not shown`
    : L.filter ? `${L.view.length} of ${all} lines` : `${all} lines`;
}

const lineHeight = () =>
  parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--list-row')) || 18;

// As the slot table: only the lines in sight exist as rows.
const linePool = [];
let linesQueued = false;

function scheduleLinesDraw() {
  if (linesQueued) return;
  linesQueued = true;
  requestAnimationFrame(drawLines);
}

function drawLines() {
  linesQueued = false;
  const L = state.lines;
  const viewport = $('lines-view');
  const h = lineHeight();
  if (L.stick && !L.paused) {
    viewport.scrollTop = viewport.scrollHeight;
    L.autoTop = viewport.scrollTop;
  }
  const top = viewport.scrollTop;
  const from = Math.max(0, Math.floor(top / h) - OVERSCAN);
  const to = Math.min(L.view.length - 1, Math.ceil((top + viewport.clientHeight) / h) + OVERSCAN);
  let used = 0;
  for (let i = from; i <= to; i++, used++) {
    let row = linePool[used];
    if (!row) {
      row = document.createElement('div');
      row.className = 'line';
      const time = document.createElement('span');
      time.className = 'l-time';
      const text = document.createElement('span');
      text.className = 'l-text';
      row.append(time, text);
      $('lines-spacer').appendChild(row);
      linePool.push(row);
    }
    const line = L.view[i];
    row.hidden = false;
    row.style.transform = `translateY(${i * h}px)`;
    if (row.dataset.seq !== `${line.role}:${line.seq}`) {
      row.dataset.seq = `${line.role}:${line.seq}`;
      row.children[0].textContent = line.at ? clock(line.at) : '';
      row.children[1].textContent = line.text;
      row.children[1].title = line.text;
    }
  }
  for (let i = used; i < linePool.length; i++) {
    linePool[i].hidden = true;
    delete linePool[i].dataset.seq;
  }
}

function setPaused(paused) {
  const L = state.lines;
  L.paused = paused;
  $('lines-pause').setAttribute('aria-pressed', paused ? 'true' : 'false');
  $('lines-pause').textContent = paused ? 'Resume' : 'Pause';
  if (!paused) {
    L.stick = true;
    rebuildLineView();
  } else {
    drawLineCount();
  }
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
  for (const cls of ['c-slot', 'c-meaning', 'c-text', 'c-time']) {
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
    const age = now - state.flashAt[slot];
    const changed = state.flashAt[slot] > 0 && age < FLASH_MS;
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
  const meaning = slotMeaning(slot);
  if (row.children[1].textContent !== meaning) {
    row.children[1].textContent = meaning;
    row.children[1].title = meaning;
  }
  row.style.transform = `translateY(${index * h}px)`;
  const text = state.texts[slot];
  const cell = row.children[2];
  if (cell.textContent !== text) {
    cell.textContent = text;
    cell.title = text;
  }
  const at = state.changedAt[slot];
  const time = at ? when(at) : '';
  if (row.children[3].textContent !== time) row.children[3].textContent = time;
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
  // A routing slot takes a source number: its editor shows the range.
  const range = routeRange(slot);
  const meaning = document.createElement('span');
  meaning.className = 'c-meaning';
  meaning.textContent = range ? `${slotMeaning(slot)} ${range.text}` : slotMeaning(slot);
  meaning.title = range ? range.why : meaning.textContent;
  const cell = document.createElement('span');
  cell.className = 'c-text';
  const input = document.createElement('input');
  input.type = 'text';
  input.value = state.texts[slot];
  input.spellcheck = false;
  input.autocomplete = 'off';
  if (range) {
    input.inputMode = 'numeric';
    input.placeholder = `${range.min} to ${range.max}`;
  }
  input.setAttribute('aria-label', `New text for slot ${slot}${range ? `, a source ${range.text}` : ''}; Enter sends it to the driver, Escape cancels`);
  cell.appendChild(input);
  const hint = document.createElement('span');
  hint.className = 'c-time';
  hint.textContent = 'Enter / Esc';
  editRow.append(num, meaning, cell, hint);
  $('slots-spacer').appendChild(editRow);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      // A source outside the range would make the driver route source 0
      // (a text that is not a number) or only ask the console again: it is
      // not sent, and the editor stays.
      if (range && !range.takes(input.value)) {
        showMessage('error', `Slot ${slot} takes a source ${range.text}; "${input.value}" was not sent.`);
        return;
      }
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

  $('lines-filter').addEventListener('input', () => {
    state.lines.filter = $('lines-filter').value.toLowerCase();
    rebuildLineView();
  });
  $('lines-pause').addEventListener('click', () => setPaused(!state.lines.paused));
  $('driver-role').addEventListener('change', () => {
    state.lines.role = Number($('driver-role').value) ? 1 : 0;
    state.lines.stick = true;
    rebuildLineView();
    drawDriver();
  });
  const lines = $('lines-view');
  // Scrolled up by the user, the list stays where it is; back at the end,
  // it follows the newest line again. (The page's own scrolling is told
  // apart by where it left the list: lines keep coming meanwhile.)
  lines.addEventListener('scroll', () => {
    const L = state.lines;
    if (lines.scrollTop < L.autoTop - 1) L.stick = false;
    if (lines.scrollTop + lines.clientHeight >= lines.scrollHeight - 2) L.stick = true;
    scheduleLinesDraw();
  }, { passive: true });
  // Ages of the last messages, and the host's silence.
  setInterval(() => {
    watchSilence();
    drawDriver();
  }, 1000);

  const wanted = wantedDevice();
  if (wanted) choose(wanted);
  connect();
  refreshDevices();
}

start();
