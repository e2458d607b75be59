// Browser tests of the infodriver host's operator page (the pieces are in
// stack.mjs).
//
//   node tests/web/page_test.mjs NAME     runs one case (ctest runs each on its own)
//   node tests/web/page_test.mjs          lists the cases
//
// TARVIK_TEST_KEEP=1 keeps the case's folder and saves a screenshot of the
// page there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  BIN, CHROMIUM, WAIT_MS, sleep, Stack, waitConnection, rowText, waitRowText, renderedSlots, waitText, deviceCell, showOnly, waitOpts,
} from './stack.mjs';

const cases = new Map();
function test(name, fn) {
  cases.set(name, fn);
}

// --------------------------------------------------------------- the cases

test('loads live without console errors', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 2001 5', /^published 3 2001 1$/);
  const page = await s.open();
  await waitConnection(page, 'live');
  assert.equal(await page.title(), 'TOLVAN Infodriver');
  // The first device is chosen by itself and its slots shown.
  await waitText(page, '#device-title', /^Device 3$/);
  await page.fill('#filter-first', '2001');
  await waitRowText(page, 2001, '5');
  // Everything came from the host itself.
  const outside = await page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => e.name).filter((n) => !n.startsWith(location.origin)));
  assert.deepEqual(outside, []);
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('shows the devices, their drivers and link states', async (s) => {
  const main = await s.driver();
  await main.run('register 3', /^registered 3 1$/);
  await main.run('register 7', /^registered 7 1$/);
  await main.run('publish 3 4093 1', /^published/);
  await main.run('publish 3 4094 0', /^published/);
  await main.run('publish 3 2001 5', /^published/);
  await main.run('publish 7 4093 0', /^published/);
  // The Mode column is the driver's own mode, not the one the host stores.
  await main.run('status 3 mode=2', /^status 3 0$/);
  assert.equal((await s.http('PUT', '/devices/3/mode', { mode: 1 })).status, 200);
  const reserve = await s.driver();
  await reserve.run('register 3', /^registered 3 1$/);

  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await page.waitForSelector('#devices tr[data-device="7"]');
  const expected = [
    // device, column, text
    [3, 'main', 'live'], [3, 'reserve', 'live'], [3, 'mode', 'TxRx'],
    [3, 'router', 'up'], [3, 'console', 'down'],
    [7, 'main', 'live'], [7, 'reserve', '—'], [7, 'mode', 'unknown'],
    [7, 'router', 'down'], [7, 'console', 'no report'],
  ];
  // The registrations and the link states come by different ways (the
  // device list and the event stream): each cell is waited for.
  for (const [device, column, text] of expected) {
    await page.waitForFunction(([d, c, t]) => {
      const el = document.querySelector(`#devices tr[data-device="${d}"] .d-${c}`);
      return el && el.textContent === t;
    }, [device, column, text], waitOpts).catch(() => {});
    assert.equal(await deviceCell(page, device, column), text, `device ${device} ${column}`);
  }
  await waitText(page, '#badge-router', /^Router link up$/).catch(() => {});
  await waitText(page, '#badge-console', /^Console link down$/).catch(() => {});
  assert.equal(await page.textContent('#badge-router'), 'Router link up');
  assert.equal(await page.textContent('#badge-console'), 'Console link down');
  await showOnly(page, 2001);
  await waitRowText(page, 2001, '5');

  // A driver that goes shows as gone; a link state that changes shows at
  // once.
  await main.run('drop 7', /^dropped 7$/);
  await page.waitForFunction(() => document.querySelector('#devices tr[data-device="7"] .d-main').textContent === 'gone',
                             null, waitOpts);
  await main.run('publish 3 4094 1', /^published/);
  await waitText(page, '#badge-console', /^Console link up$/);
  await waitText(page, '#devices tr[data-device="3"] .d-console', /^up$/).catch(() => {});
  assert.equal(await deviceCell(page, 3, 'console'), 'up');

  // The other device, chosen by keyboard.
  await page.focus('#devices tr[data-device="7"] button');
  await page.keyboard.press('Enter');
  await waitText(page, '#device-title', /^Device 7$/);
  await waitText(page, '#badge-router', /^Router link down$/).catch(() => {});
  assert.equal(await page.textContent('#badge-router'), 'Router link down');
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('a publication appears in the table at once', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitRowText(page, 5, '');

  // The stream delivers within 200 ms; on a machine busy with other work the
  // wait is longer, and the test says so.
  const load = os.loadavg()[0] / os.cpus().length;
  const deadline = load > 1 ? 2000 : 200;
  if (deadline !== 200) console.log(`machine busy (load ${load.toFixed(1)} a core): waiting up to ${deadline} ms`);
  const seen = [];
  for (let i = 1; i <= 5; i++) {
    const text = `on air ${i}`;
    const t0 = performance.now();
    await d.run(`publish 3 5 ${text}`, /^published 3 5 1$/);
    await waitRowText(page, 5, text, deadline);
    seen.push(Math.round(performance.now() - t0));
  }
  console.log(`publication to table: ${seen.join(', ')} ms`);
  // The change is highlighted and its time shown.
  assert.equal(await page.evaluate(() => document.querySelector('#slots-spacer .row[data-slot="5"]').classList.contains('changed')), true);
  assert.match(await page.textContent('#last-change'), /^Last change: slot 5 at \d\d:\d\d:\d\d\.\d{3}$/);
  assert.match(await page.textContent('#slots-spacer .row[data-slot="5"] .c-time'), /^\d\d:\d\d:\d\d\.\d{3}$/);
  // The highlight goes again.
  await page.waitForFunction(() => !document.querySelector('#slots-spacer .row[data-slot="5"]').classList.contains('changed'),
                             null, waitOpts);
  // Markup in a slot text stays text.
  await d.run('publish 3 6 <img src=x onerror="window.hit=1"><b>bold</b>', /^published 3 6 1$/);
  await waitRowText(page, 6, '<img src=x onerror="window.hit=1"><b>bold</b>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#slots-spacer img, #slots-spacer b').length), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('an edit reaches the driver and the table shows what it published', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 1261 4', /^published/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await showOnly(page, 1261);
  await waitRowText(page, 1261, '4');

  // By keyboard alone: into the table, Enter edits, Enter sends.
  await page.focus('#slots-view');
  await page.keyboard.press('Enter');
  const input = page.locator('#slots-spacer .row.editing input');
  await input.waitFor();
  assert.equal(await input.inputValue(), '4');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('abc');
  const from = d.lines.length;
  await page.keyboard.press('Enter');
  await d.waitLine(/^request 3 1261 abc$/, from);
  await waitRowText(page, 1261, 'ABC');
  await waitText(page, '#message', /driver took the request and left the text "ABC"/);
  assert.equal((await s.http('GET', '/devices/3/slots/1261')).body.text, 'ABC');

  // A text the driver refuses: the page says so, and the slot keeps its text.
  await page.focus('#slots-view');
  await page.keyboard.press('Enter');
  await input.waitFor();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('!no');
  const before = d.lines.length;
  await page.keyboard.press('Enter');
  await d.waitLine(/^request 3 1261 !no$/, before);
  await waitText(page, '#message', /Slot 1261 not changed: the driver refused the text/);
  assert.doesNotMatch(await page.textContent('#message'), /took the request/);
  assert.equal((await s.http('GET', '/devices/3/slots/1261')).body.text, 'ABC');

  // Escape leaves the slot alone.
  await page.keyboard.press('F2');
  await input.waitFor();
  await page.keyboard.type('zzz');
  await page.keyboard.press('Escape');
  await input.waitFor({ state: 'detached' });
  // (The row is drawn again once the editor has gone: wait for it.)
  await waitRowText(page, 1261, 'ABC').catch(() => {});
  assert.equal(await rowText(page, 1261), 'ABC');
  assert.equal(d.saw(/^request 3 1261 .*zzz/), false);

  // With the mouse: a double click edits.
  await page.dblclick('#slots-spacer .row[data-slot="1261"] .c-text');
  await input.waitFor();
  await input.fill('7');
  await input.press('Enter');
  await waitRowText(page, 1261, '7');
  // The only console error is the browser's note of the refused request.
  assert.deepEqual(s.unexpectedErrors(true), []);
});

test('a bad edit shows the host error and changes nothing', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 12 keep', /^published/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await showOnly(page, 12);
  await waitRowText(page, 12, 'keep');

  const bad = [
    // what, text, before the edit, the error shown
    { what: 'text too long', text: 'x'.repeat(256), prepare: async () => {},
      shown: /^Slot 12 not changed: text is 256 bytes; a slot holds at most 255 bytes \(HTTP 400\)\.$/ },
    { what: 'driver gone', text: 'new', prepare: async () => d.run('drop 3', /^dropped 3$/),
      shown: /^Slot 12 not changed: device 3 has no live driver \(HTTP 409\)\.$/ },
  ];
  for (const c of bad) {
    await c.prepare();
    await page.dblclick('#slots-spacer .row[data-slot="12"] .c-text');
    const input = page.locator('#slots-spacer .row.editing input');
    await input.fill(c.text);
    await input.press('Enter');
    await waitText(page, '#message.error', c.shown);
    await waitRowText(page, 12, 'keep').catch(() => {});
    assert.equal(await rowText(page, 12), 'keep', c.what);
    assert.equal((await s.http('GET', '/devices/3/slots/12')).body.text, 'keep', c.what);
  }
  assert.equal(d.saw(/^request /), false);
  // The only console errors are the browser's notes of the refused requests.
  assert.deepEqual(s.unexpectedErrors(true), []);
});

test('the requests go to the driver and their answers show', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('answer inqgotxrx 0', /^answering/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');

  const asks = [
    // button, request name, answer shown
    ['Go TxRx', 'gotxrx', /^Go TxRx: the main driver of device 3 answered 1 \(yes\)\.$/],
    ['Go RxOnly', 'gorxonly', /^Go RxOnly: the main driver of device 3 answered 1 \(yes\)\.$/],
    ['Could you go TxRx?', 'inqgotxrx', /^Could you go TxRx\?: the main driver of device 3 answered 0 \(no\)\.$/],
    ['Device in use', 'deviceidinuse', /answered 0 \(no\)\.$/],
    ['Alive?', null, /^Alive\?: the main driver of device 3 answered 1\.$/],
  ];
  for (const [label, name, shown] of asks) {
    const from = d.lines.length;
    await page.click(`#requests button:text-is("${label}")`);
    if (name) await d.waitLine(new RegExp(`^asked 3 ${name}$`), from);
    await waitText(page, '#answer', shown);
  }
  // No reserve driver: the host's refusal shows.
  await page.selectOption('#request-link', 'reserve');
  await page.click('#requests button:text-is("Go TxRx")');
  await waitText(page, '#answer.error', /^Go TxRx: device 3 has no live second link \(HTTP 409\)\.$/);
  await page.selectOption('#request-link', 'main');

  // Close asks first; Cancel sends nothing.
  await page.click('#close-ask');
  await waitText(page, '#close-question', /^Close the main driver of device 3\?$/);
  await page.click('#close-no');
  assert.equal(d.saw(/^asked 3 close$/), false);
  await page.click('#close-ask');
  const from = d.lines.length;
  await page.click('#close-yes');
  await d.waitLine(/^asked 3 close$/, from);
  await waitText(page, '#answer.ok', /^Close: the main driver of device 3 answered 0\.$/);
  assert.deepEqual(s.unexpectedErrors(true), []);
});

test('the page reconnects when the host restarts', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 5 before', /^published/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitRowText(page, 5, 'before');

  await s.host.stop();
  await waitConnection(page, 'reconnecting');
  await s.restartHost();
  await waitConnection(page, 'live');
  // The new host knows no device until its driver registers again.
  await waitText(page, '#message.error', /^Device 3 is not registered with this host\.$/);
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 5 after', /^published 3 5 1$/);
  await waitRowText(page, 5, 'after');
  await waitText(page, '#message', /^$/);
  assert.deepEqual(s.unexpectedErrors(true), []);
});

test('the filter works on 4096 slots', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('fill 3', /^filled 3$/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitRowText(page, 1, 't1');
  await waitText(page, '#filter-count', /^4096 slots$/);
  // Only a screenful of rows exists, whatever the number of slots.
  const rendered = (await renderedSlots(page)).length;
  assert.ok(rendered > 10 && rendered < 100, `${rendered} rows rendered`);

  // The end of the table by keyboard.
  await page.focus('#slots-view');
  await page.keyboard.press('End');
  await waitRowText(page, 4096, 't4096');

  const expectSlots = (first, last, text) => {
    const out = [];
    for (let n = first; n <= last; n++) if (`t${n}`.includes(text)) out.push(n);
    return out;
  };
  const filters = [
    // first, last, text
    [1, 4096, '409'],
    [100, 199, '5'],
    [4000, 4096, ''],
    [1, 4096, 'T123'],  // case does not matter
  ];
  for (const [first, last, text] of filters) {
    await page.fill('#filter-first', String(first));
    await page.fill('#filter-last', String(last));
    await page.fill('#filter-text', text);
    const want = expectSlots(first, last, text.toLowerCase());
    await waitText(page, '#filter-count', new RegExp(`^${want.length} of 4096 slots shown$`));
    const shown = await renderedSlots(page);
    assert.deepEqual(shown, want.slice(0, shown.length), `${first}-${last} "${text}"`);
    assert.ok(shown.length >= Math.min(want.length, 10), `${first}-${last} "${text}": ${shown.length} rows`);
  }

  // Rows out of use name no slot (a stale name would give two rows one id).
  const stale = await page.evaluate(() => document.querySelectorAll(
    '#slots-spacer .row[hidden][data-slot], #slots-spacer .row[hidden][id]').length);
  assert.equal(stale, 0, 'rows out of use still name slots');

  // A slot that comes to match while the filter is on appears.
  await page.fill('#filter-first', '1');
  await page.fill('#filter-last', '4096');
  await page.fill('#filter-text', 'fader');
  await waitText(page, '#filter-count', /^0 of 4096 slots shown$/);
  await d.run('publish 3 1000 fader 12', /^published 3 1000 1$/);
  await waitRowText(page, 1000, 'fader 12');
  assert.equal(await page.textContent('#filter-count'), '1 of 4096 slots shown');

  // A range the other way round is refused and the table kept.
  await page.fill('#filter-text', '');
  await page.fill('#filter-first', '20');
  await page.fill('#filter-last', '10');
  await waitText(page, '#filter-count', /^The first slot must not be above the last\.$/);
  assert.ok((await renderedSlots(page)).length > 10);
  assert.deepEqual(s.unexpectedErrors(false), []);
});

// ------------------------------------------------- each driver's own view

// The driver's list lines, as many as the host sends, drawn only as far as
// they are in sight.
function renderedLines(page) {
  return page.evaluate(() => [...document.querySelectorAll('#lines-spacer .line:not([hidden]) .l-text')]
    .map((e) => e.textContent));
}

// Waits until the lines drawn satisfy pred (checked here: the page's policy
// runs no script it is handed as text).
async function waitLines(page, pred, what) {
  const end = Date.now() + WAIT_MS;
  let lines = [];
  while (Date.now() < end) {
    lines = await renderedLines(page);
    if (pred(lines)) return;
    await sleep(50);
  }
  assert.fail(`${what}: the list shows ${JSON.stringify(lines.slice(-10))}`);
}

test('the driver view shows its title, counters, link states and list lines live', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('register 4', /^registered 4 1$/);
  const title = 'Tarvik : V1.0.39.2 : WS 001 : DEV 003 : Probel OK Ember FAIL: TxRx';
  const at = Date.now() - 2000;
  await d.run(`status 3 mode=2|title=${title}|router=up|console=silent|router_last_rx=${at}|console_last_rx=0|` +
              'router_reconnects=1|console_reconnects=4|router_tx=123|router_rx=45|console_tx=6|console_rx=7|' +
              'device_tx=8|device_rx=9|publications=77|requests_taken=5|requests_refused=2', /^status 3 0$/);
  await d.run('line 3 Probel Connected!', /^line 3 0$/);  // before the page opens: kept by the host
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitText(page, '#driver-title', new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  await waitText(page, '#driver-state', /^Live$/);
  const cells = [
    // selector, text
    ['#driver-counters tr[data-link="router"] .k-tx', '00000123'],
    ['#driver-counters tr[data-link="router"] .k-rx', '00000045'],
    ['#driver-counters tr[data-link="console"] .k-tx', '00000006'],
    ['#driver-counters tr[data-link="device"] .k-rx', '00000009'],
    ['#driver-counters tr[data-link="router"] .k-state', 'up'],
    ['#driver-counters tr[data-link="console"] .k-state', 'silent'],
    ['#driver-counters tr[data-link="console"] .k-last', 'none yet'],
    ['#driver-counters tr[data-link="console"] .k-reconnects', '4'],
    ['#driver-publications', '77'],
    ['#driver-taken', '5'],
    ['#driver-refused', '2'],
    ['#badge-console', 'Console link silent'],
    ['#devices tr[data-device="3"] .d-console', 'silent'],
  ];
  for (const [sel, text] of cells) assert.equal(await page.textContent(sel), text, sel);
  assert.match(await page.textContent('#driver-counters tr[data-link="router"] .k-last'), /^\d+\.\d s ago$/);
  await waitLines(page, (l) => l.length === 1 && l[0] === 'Probel Connected!', 'the line kept by the host');

  // Lines and counters as they come; a line of another device does not show.
  await d.run('line 4 of device four', /^line 4 0$/);
  await d.run('line 3 CRTRPROTOCOL_TALLY..RXd MAPPED  dest=5  sce=17...', /^line 3 0$/);
  await d.run('status 3 router_tx=124|console=up', /^status 3 0$/);
  await waitLines(page, (l) => l.length === 2 && l[1].startsWith('CRTRPROTOCOL_TALLY'), 'a live line');
  await waitText(page, '#driver-counters tr[data-link="router"] .k-tx', /^00000124$/);
  await waitText(page, '#badge-console', /^Console link up$/);

  // The filter, and the pause: lines that come while paused wait.
  await page.fill('#lines-filter', 'tally');
  await waitLines(page, (l) => l.length === 1 && l[0].startsWith('CRTRPROTOCOL_TALLY'), 'the filter');
  await page.fill('#lines-filter', '');
  await page.click('#lines-pause');
  await d.run('line 3 while paused', /^line 3 0$/);
  await waitText(page, '#lines-count', /^Paused: 2 lines shown, 1 new not shown$/);
  assert.equal((await renderedLines(page)).includes('while paused'), false);
  await page.click('#lines-pause');
  await waitLines(page, (l) => l[l.length - 1] === 'while paused', 'the lines after the pause');

  // Thousands of lines: all kept, a screenful drawn, the newest in sight.
  await d.run('lines 3 3000 bulk', /^lines 3 0$/);
  await waitLines(page, (l) => l[l.length - 1] === 'bulk 3000', 'the last of 3000 lines');
  await waitText(page, '#lines-count', /^3003 lines$/);
  const drawn = (await renderedLines(page)).length;
  assert.ok(drawn > 3 && drawn < 40, `${drawn} lines drawn`);
  // Scrolled up, the list stays there while lines come; back at the end, it
  // follows them again.
  await page.evaluate(() => { document.getElementById('lines-view').scrollTop = 0; });
  await waitLines(page, (l) => l[0] === 'Probel Connected!', 'the top of the list');
  await d.run('line 3 while scrolled up', /^line 3 0$/);
  await waitText(page, '#lines-count', /^3004 lines$/);
  await sleep(300);
  assert.equal((await renderedLines(page))[0], 'Probel Connected!');
  await page.evaluate(() => {
    const v = document.getElementById('lines-view');
    v.scrollTop = v.scrollHeight;
  });
  await d.run('line 3 at the end again', /^line 3 0$/);
  await waitLines(page, (l) => l[l.length - 1] === 'at the end again', 'the list following again');

  // The driver goes: shown as gone, its last status and lines kept.
  await d.stop('SIGKILL');
  await waitText(page, '#driver-state', /^Gone since \d\d:\d\d:\d\d\.\d{3}$/);
  await waitText(page, '#devices tr[data-device="3"] .d-main', /^gone$/);
  await waitText(page, '#badge-driver', /^Driver gone since /);
  assert.equal(await page.textContent('#driver-title'), title);
  assert.equal(await page.textContent('#driver-counters tr[data-link="router"] .k-tx'), '00000124');
  // The page fetches the driver's lines anew once it is gone (the host keeps
  // the last of them) and draws them on a later frame.
  await waitLines(page, (l) => l.at(-1) === 'at the end again', 'the lines kept once the driver went');
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('the Mode column follows Go RxOnly and Go TxRx', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitText(page, '#devices tr[data-device="3"] .d-mode', /^unknown$/);
  const steps = [
    // button, the driver's answer, the mode shown after
    ['Go RxOnly', 1, 'RxOnly'],
    ['Go TxRx', 1, 'TxRx'],
    ['Go RxOnly', 0, 'TxRx'],  // refused: the mode stays
    ['Go RxOnly', 1, 'RxOnly'],
  ];
  for (const [label, answer, mode] of steps) {
    const name = label === 'Go TxRx' ? 'gotxrx' : 'gorxonly';
    await d.run(`answer ${name} ${answer}`, /^answering/);
    await page.click(`#requests button:text-is("${label}")`);
    await waitText(page, '#answer', new RegExp(`answered ${answer} `));
    await waitText(page, '#devices tr[data-device="3"] .d-mode', new RegExp(`^${mode}$`));
    await waitText(page, '#badge-mode', new RegExp(`^Mode ${mode}$`));
    // ... whatever mode the host holds for the device.
    assert.equal((await s.http('GET', '/devices/3/mode')).body.mode, 0);
  }
  // The driver's list shows each request it answered.
  await waitLines(page, (l) => l.length === 4 && l[3] === 'Request gorxonly answered 1', 'the requests listed');
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('the real driver: its list lines live and the Mode column following it', async (s) => {
  const device = 33;
  const d = await s.realDriver(device);
  const page = await s.open(`#device=${device}`);
  await waitConnection(page, 'live');
  // The start-up lines came before the host was known, the links' as they
  // came (the host keeps them all; the page draws those in sight).
  const kept = (await s.http('GET', `/devices/${device}/driver`)).body.main.lines.map((l) => l.text);
  assert.equal(kept[0], `DeviceID from command line=${device}`);
  await waitLines(page, (l) => l.includes('Ready') && l.includes('Probel Connected!') && l.includes('Ember  Connected!'),
    'both links connected');
  await waitText(page, '#driver-title', /DEV 033 : Probel OK Ember OK/);
  await waitText(page, '#driver-state', /^Live$/);
  await waitText(page, '#driver-counters tr[data-link="router"] .k-state', /^up$/);
  await waitText(page, '#driver-counters tr[data-link="console"] .k-state', /^up$/);

  // The driver's own mode, whatever the host holds.
  for (const [label, mode] of [['Go RxOnly', 'RxOnly'], ['Go TxRx', 'TxRx'], ['Go RxOnly', 'RxOnly']]) {
    await page.click(`#requests button:text-is("${label}")`);
    await waitText(page, '#answer', /answered 1 /);
    await waitText(page, `#devices tr[data-device="${device}"] .d-mode`, new RegExp(`^${mode}$`));
    await waitText(page, '#driver-title', new RegExp(`: ${mode}$`));
  }

  // The router goes and comes back on its port: its state follows, and the
  // line the driver lists again reaches the page while it is open.
  const port = d.router.port;
  await d.router.stop('SIGKILL');
  await waitText(page, '#driver-counters tr[data-link="router"] .k-state', /^(down|connecting)$/);
  await waitText(page, '#driver-title', /Probel FAIL/);
  const before = Number(/^(\d+) lines$/.exec(await page.textContent('#lines-count'))[1]);
  d.router = await s.simulator(['swp08sim'], port);
  await waitLines(page, (l) => l.at(-1) === 'Probel Connected!', 'the router connected again');
  assert.ok(Number(/^(\d+) lines$/.exec(await page.textContent('#lines-count'))[1]) > before);
  await waitText(page, '#driver-counters tr[data-link="router"] .k-state', /^up$/);
  assert.equal(d.lines.filter((x) => x.endsWith('Probel Connected!')).length, 2, 'as the driver listed them');
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('rows turn stale while the host is away and live when it returns', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 4093 1', /^published/);
  await d.run('publish 3 5 before', /^published/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitRowText(page, 5, 'before');
  const stale = () => page.evaluate(() => ({
    note: document.getElementById('stale-note').hidden ? '' : document.getElementById('stale-note').textContent,
    row: document.querySelector('#devices tr[data-device="3"]').classList.contains('stale'),
    rowTitle: document.querySelector('#devices tr[data-device="3"]').title,
    badge: document.getElementById('badge-router').classList.contains('stale'),
    slots: document.getElementById('slots').classList.contains('stale'),
    driver: document.getElementById('driver').classList.contains('stale'),
  }));
  assert.deepEqual(await stale(), { note: '', row: false, rowTitle: '', badge: false, slots: false, driver: false });

  const ways = [
    // how the host goes away, and how it comes back
    { what: 'stopped', away: () => s.host.stop(), back: async () => {
      // A new host knows only what the driver tells it again.
      await s.restartHost();
      await d.run('register 3', /^registered 3 1$/);
      await d.run('publish 3 4093 1', /^published/);
      await d.run('publish 3 5 before', /^published/);
    } },
    { what: 'frozen', away: () => s.host.child.kill('SIGSTOP'), back: () => s.host.child.kill('SIGCONT') },
  ];
  for (const way of ways) {
    await way.away();
    await page.waitForFunction(() => !document.getElementById('stale-note').hidden, null, waitOpts);
    const st = await stale();
    assert.match(st.note, /^Not live: the page has lost the host\. Everything below is as last known at \d\d:\d\d:\d\d\.\d{3}\.$/,
                 way.what);
    assert.match(st.rowTitle, /^Last known at \d\d:\d\d:\d\d\.\d{3}$/, way.what);
    assert.deepEqual([st.row, st.badge, st.slots, st.driver], [true, true, true, true], way.what);
    // What was known stays in sight.
    assert.equal(await rowText(page, 5), 'before', way.what);
    await way.back();
    await waitConnection(page, 'live');
    await page.waitForFunction(() => document.getElementById('stale-note').hidden, null, waitOpts);
    await page.waitForSelector('#devices tr[data-device="3"]');
    await waitRowText(page, 5, 'before');
    assert.deepEqual(await stale(), { note: '', row: false, rowTitle: '', badge: false, slots: false, driver: false },
                     way.what);
  }
  await d.run('publish 3 5 after', /^published 3 5 1$/);
  await waitRowText(page, 5, 'after');
  assert.deepEqual(s.unexpectedErrors(true), []);
});

test('Last change is the host time and survives a reload', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('publish 3 5 one', /^published/);
  await d.run('publish 3 6 two', /^published/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await showOnly(page, 5);
  await waitRowText(page, 5, 'one');
  const time = await page.textContent('#slots-spacer .row[data-slot="5"] .c-time');
  assert.match(time, /^\d\d:\d\d:\d\d\.\d{3}$/);
  // Both were changed before the page opened: it shows when, and which last.
  const changed = (await s.http('GET', '/devices/3/slots/5')).body.changed;
  const six = (await s.http('GET', '/devices/3/slots/6')).body.changed;
  const clock = (ms) => page.evaluate((t) => {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  }, ms);
  assert.equal(time, await clock(changed));
  await waitText(page, '#last-change', new RegExp(`^Last change: slot 6 at ${(await clock(six)).replace('.', '\\.')}$`));

  await page.reload();
  await waitConnection(page, 'live');
  await showOnly(page, 5);
  await waitRowText(page, 5, 'one');
  assert.equal(await page.textContent('#slots-spacer .row[data-slot="5"] .c-time'), time);
  assert.equal(await page.textContent('#last-change'), `Last change: slot 6 at ${await clock(six)}`);
  // Storing the same text again is no change.
  await d.run('publish 3 5 one', /^published 3 5 0$/);
  await d.run('publish 3 5 three', /^published 3 5 1$/);
  await waitRowText(page, 5, 'three');
  await waitText(page, '#last-change', /^Last change: slot 5 at /);
  assert.notEqual(await page.textContent('#slots-spacer .row[data-slot="5"] .c-time'), time);
  assert.deepEqual(s.unexpectedErrors(false), []);
});

test('a slot shows its meaning and a routing slot editor its range', async (s) => {
  const d = await s.driver();
  await d.run('register 3', /^registered 3 1$/);
  await d.run('fill 3', /^filled 3$/);
  const page = await s.open('#device=3');
  await waitConnection(page, 'live');
  await waitRowText(page, 1, 't1');
  const meanings = [
    [3, 'channel 3: open, on master, on air'],
    [12, 'channel 12: open, on master, on air'],
    [1001, 'channel 1 bus: cue 1, cue 2, clean feed, silence, talkback inhibit, cue lock'],
    [1305, 'input 5: label'],
    [2003, 'destination 3: source'],
    [2305, 'output 5 gain: raw, dB'],
    [2610, 'patch output 10 gain: raw, dB'],
    [3601, 'channel 1 pan: state, value'],
    [4093, 'router link: 1 up, 0 down'],
    [4094, 'console link: 1 alive, 0 down'],
    [4000, ''],
  ];
  const meaning = (slot) => page.textContent(`#slots-spacer .row[data-slot="${slot}"] .c-meaning`);
  for (const [slot, text] of meanings) {
    await showOnly(page, slot);
    await waitRowText(page, slot, `t${slot}`);
    assert.equal(await meaning(slot), text, `slot ${slot}`);
  }

  // The routing slot's editor: the range shown, a source outside it not sent.
  await showOnly(page, 2003);
  await waitRowText(page, 2003, 't2003');
  await page.dblclick('#slots-spacer .row[data-slot="2003"] .c-text');
  const input = page.locator('#slots-spacer .row.editing input');
  await input.waitFor();
  assert.equal(await page.textContent('#slots-spacer .row.editing .c-meaning'), 'destination 3: source 0 to 128 (default)');
  assert.equal(await input.getAttribute('placeholder'), '0 to 128');
  for (const bad of ['129', '-1', 'abc', '']) {
    await input.fill(bad);
    await input.press('Enter');
    await waitText(page, '#message.error', new RegExp(`^Slot 2003 takes a source 0 to 128 \\(default\\); "${bad}" was not sent\\.$`));
    assert.equal(await input.isVisible(), true, bad);
  }
  await input.fill('128');
  const from = d.lines.length;
  await input.press('Enter');
  await d.waitLine(/^request 3 2003 128$/, from);
  assert.equal(d.saw(/^request 3 2003 (129|-1|abc|)$/), false);

  // The sizes the driver tells replace the defaults.
  await d.run('status 3 max_sources=16|max_destinations=4', /^status 3 0$/);
  await showOnly(page, 2005);
  await page.waitForFunction(() => {
    const el = document.querySelector('#slots-spacer .row[data-slot="2005"] .c-meaning');
    return el && el.textContent === 'destination 5: not configured';
  }, null, waitOpts);
  await showOnly(page, 2004);
  await waitRowText(page, 2004, 't2004');
  await page.dblclick('#slots-spacer .row[data-slot="2004"] .c-text');
  await input.waitFor();
  assert.equal(await page.textContent('#slots-spacer .row.editing .c-meaning'), 'destination 4: source 0 to 16');
  await input.fill('17');
  await input.press('Enter');
  await waitText(page, '#message.error', /^Slot 2004 takes a source 0 to 16; "17" was not sent\.$/);
  await input.press('Escape');
  assert.deepEqual(s.unexpectedErrors(false), []);
});

// ------------------------------------------------------------------- main

async function main() {
  const name = process.argv[2];
  if (!name) {
    for (const n of cases.keys()) console.log(n);
    return 0;
  }
  const fn = cases.get(name);
  if (!fn) {
    console.error(`page_test: no case "${name}"`);
    return 2;
  }
  for (const [what, file] of [['the build\'s infodriver', path.join(BIN, 'infodriver')],
                              ['the browser', CHROMIUM]]) {
    if (!fs.existsSync(file)) {
      console.error(`page_test: ${what} is missing (${file}); scripts/bootstrap.sh installs the browser`);
      return 1;
    }
  }
  const s = new Stack();
  try {
    await s.start();
    await fn(s);
    console.log(`ok: ${name}`);
    return 0;
  } catch (err) {
    console.error(`FAILED: ${name}\n${err.stack || err}`);
    if (s.consoleErrors && s.consoleErrors.length) console.error(`browser console errors:\n${s.consoleErrors.join('\n')}`);
    return 1;
  } finally {
    await s.stop();
  }
}

process.exitCode = await main();
