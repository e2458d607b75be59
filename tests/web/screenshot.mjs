// Takes the README's picture of the infodriver host's page: 1280 x 720, three
// devices (one with a reserve driver, one whose router link is down, one
// whose driver went), device 1's driver as its window shows it (title,
// counters, link states, its list lines), its router destinations with what
// each slot means, and an edit just published back.
//
//   node tests/web/screenshot.mjs [OUT.png]     (default docs/infodriver-page.png)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Stack, waitConnection, waitRowText, waitText } from './stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../docs/infodriver-page.png'));

const s = new Stack();
await s.start();
try {
  const main = await s.driver();
  const reserve = await s.driver();
  for (const d of [1, 2, 4]) await main.run(`register ${d}`, new RegExp(`^registered ${d} 1$`));
  await reserve.run('register 2', /^registered 2 1$/);
  const publish = (d, slot, text) => main.run(`publish ${d} ${slot} ${text}`, /^published/);
  for (const [d, router, console_] of [[1, '1', '1'], [2, '1', '0'], [4, '0', '1']]) {
    await publish(d, 4093, router);
    await publish(d, 4094, console_);
  }
  for (let dest = 1; dest <= 72; dest++) await publish(1, 2000 + dest, String((dest * 7) % 64));
  // What each driver tells of itself, as the driver program does.
  const now = Date.now();
  const title = (d, p, e, m) => `Tarvik : V1.0.39.2 : WS 001 : DEV 00${d} : Probel ${p} Ember ${e}: ${m}`;
  const status = {
    1: `mode=2|title=${title(1, 'OK', 'OK', 'TxRx')}|router=up|console=up|router_last_rx=${now - 400}|` +
       `console_last_rx=${now - 1200}|router_reconnects=0|console_reconnects=1|router_tx=4182|router_rx=4180|` +
       'console_tx=1266|console_rx=1893|device_tx=3960|device_rx=41|publications=1510|requests_taken=40|' +
       'requests_refused=1|max_sources=128|max_destinations=72',
    2: `mode=2|title=${title(2, 'OK', 'FAIL', 'TxRx')}|router=up|console=silent`,
    4: `mode=1|title=${title(4, 'FAIL', 'OK', 'RxOnly')}|router=connecting|console=up`,
  };
  for (const d of [1, 2, 4]) await main.run(`status ${d} ${status[d]}`, /^status \d+ 0$/);
  // A driver that went: its last status stays, marked gone.
  const went = await s.driver();
  await went.run('register 5', /^registered 5 1$/);
  await went.run(`status 5 mode=2|title=${title(5, 'OK', 'OK', 'TxRx')}|router=up|console=up`, /^status 5 0$/);
  await went.run('drop 5', /^dropped 5$/);
  const list = [
    'Probel Connected!', 'Ember link alive', 'SetTxRxMode Probel=OK Ember=OK', 'CINFOLINK_INQGOTXRX result=1',
    'Xpt Dest=TOLVAN_005 Probel_004 ... Sce=TOLVAN_017 Probel_016', 'Send Xpoint command to Class',
    'CRTRPROTOCOL_TALLY..RXd MAPPED  dest=5  sce=17...', 'Xpt Dest=TOLVAN_006 Probel_005 ... Sce=TOLVAN_018 Probel_017',
    'Send Xpoint command to Class', 'CRTRPROTOCOL_TALLY..RXd MAPPED  dest=6  sce=18...',
  ];
  for (const line of list) await main.run(`line 1 ${line}`, /^line 1 0$/);

  const page = await s.open('#device=1');
  await waitConnection(page, 'live');
  await waitText(page, '#driver-title', /DEV 001/);
  await page.fill('#filter-first', '2001');
  await page.fill('#filter-last', '2072');
  await waitText(page, '#filter-count', /^72 of 4096 slots shown$/);
  await publish(1, 2005, '17');
  await publish(1, 2006, '18');
  await page.dblclick('#slots-spacer .row[data-slot="2003"] .c-text');
  const input = page.locator('#slots-spacer .row.editing input');
  await input.fill('12');
  await input.press('Enter');
  await waitRowText(page, 2003, '12');
  await waitText(page, '#message', /left the text "12"/);
  await main.run('line 1 Xpt Dest=TOLVAN_003 Probel_002 ... Sce=TOLVAN_012 Probel_011', /^line 1 0$/);
  await page.click('#requests button:text-is("Could you go TxRx?")');
  await waitText(page, '#answer', /answered 1/);
  // The driver tells its counters about once a second.
  const at = Date.now();
  await main.run(`status 1 router_last_rx=${at - 300}|console_last_rx=${at - 800}|router_tx=4190|router_rx=4188`,
                 /^status 1 0$/);
  await waitText(page, '#driver-counters tr[data-link="router"] .k-tx', /^00004190$/);
  await page.focus('#slots-view');
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await s.stop();
}
