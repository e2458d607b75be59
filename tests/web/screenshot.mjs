// Takes the README's picture of the infodriver host's page: 1280 x 720, three
// devices (one with a reserve driver, one whose router link is down), the
// router destinations of device 1, and an edit just published back.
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
  for (const [d, mode] of [[1, 2], [2, 2], [4, 1]]) await s.http('PUT', `/devices/${d}/mode`, { mode });

  const page = await s.open('#device=1');
  await waitConnection(page, 'live');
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
  await page.click('#requests button:text-is("Could you go TxRx?")');
  await waitText(page, '#answer', /answered 1/);
  await page.focus('#slots-view');
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await s.stop();
}
