// The slot map the operator page carries (SLOT_PLAN in
// programs/infodriver/web/app.js) and the one written down in docs/slots.md
// ("Every range") must tell the same story: for every slot 1 to 4096, both
// sides say whether it is used, whether it is a command (a request slot) or
// a state slot, which number within its range it stands for (channel 12 of
// slot 312), and for ranges of many slots what they are about (channel,
// output, strip...). Both are parsed as they stand; any difference fails
// with the slots it concerns.
//
//   node tests/web/slotmap_test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const SLOTS = 4096;

// The page's plan: [first, last, base, (n) => `meaning`] rows, read from the
// source text (the page is a browser script, not a module).
export function pagePlan(source) {
  const start = source.indexOf('const SLOT_PLAN = [');
  assert.ok(start >= 0, 'app.js has no SLOT_PLAN');
  const body = source.slice(start, source.indexOf('\n];', start));
  const rows = [];
  const re = /^\s*\[(\d+), (\d+), (\d+), \((n?)\) => (['`])(.*)\5\],\s*$/;
  for (const line of body.split('\n').slice(1)) {
    if (/^\s*(\/\/.*)?$/.test(line)) continue;
    const m = re.exec(line);
    assert.ok(m, `a SLOT_PLAN row this test cannot read: ${line.trim()}`);
    const [first, last, base] = [Number(m[1]), Number(m[2]), Number(m[3])];
    rows.push({ first, last, base, meaning: (n) => m[6].replaceAll('${n}', String(n)) });
  }
  return rows;
}

// The rows of docs/slots.md's "Every range" table.
export function docPlan(text) {
  const start = text.indexOf('## Every range');
  assert.ok(start >= 0, 'docs/slots.md has no "Every range"');
  const end = text.indexOf('\n## ', start + 1);
  const rows = [];
  for (const line of text.slice(start, end < 0 ? undefined : end).split('\n')) {
    const m = /^\| (\d+) \| (\d+) \| (.+?) \| (.+?) \| (.+?) \|$/.exec(line);
    if (!m) continue;
    rows.push({ first: Number(m[1]), last: Number(m[2]), what: m[3] });
  }
  assert.ok(rows.length > 10, 'docs/slots.md: the ranges table was not found');
  return rows;
}

// Per slot: its kind, the number it stands for and its subject, from each
// side. A slot of no range is 'unused'.
function bySlot(rows, describe) {
  const slots = new Array(SLOTS + 1).fill(null);
  for (const r of rows) {
    for (let s = r.first; s <= r.last; s++) {
      assert.equal(slots[s], null, `slot ${s} is in two ranges`);
      slots[s] = describe(r, s);
    }
  }
  return slots.map((d) => d || { kind: 'unused' });
}

export function pageSlots(rows) {
  return bySlot(rows, (r, s) => {
    const single = r.first === r.last;
    const text = r.meaning(s - r.base);
    const d = { kind: /\brequest\b/.test(text) ? 'command' : 'state' };
    if (!single) {
      d.number = s - r.base;
      // The subject: the words before the slot's own number.
      const m = /^(.*?) \d+\b/.exec(text);
      d.subject = m ? m[1].toLowerCase() : text;
    }
    return d;
  });
}

export function docSlots(rows) {
  return bySlot(rows, (r, s) => {
    const single = r.first === r.last;
    // "command: ..." (or "command, only while ...") is a request slot;
    // "command and state" holds what the console reports, as state slots do.
    const d = { kind: /^command\b(?! and state)/.test(r.what) ? 'command' : 'state' };
    if (!single) {
      // "slot − 300" names the range's base; without it the range counts
      // from its first slot (channel `ch` = slot, cue selection 1 (1261)).
      const m = /slot [−-] (\d+)/.exec(r.what);
      d.number = s - (m ? Number(m[1]) : r.first - 1);
      d.what = r.what.toLowerCase().replaceAll('`', '');
    }
    return d;
  });
}

// The differences, one line each, runs of slots together.
export function differences(page, doc) {
  const out = [];
  const add = (s, why) => {
    const last = out[out.length - 1];
    if (last && last.why === why && last.to === s - 1) last.to = s;
    else out.push({ from: s, to: s, why });
  };
  for (let s = 1; s <= SLOTS; s++) {
    const p = page[s], d = doc[s];
    if (p.kind !== d.kind) {
      add(s, `the page says ${p.kind}, the document ${d.kind}`);
      continue;
    }
    if (p.kind === 'unused') continue;
    if ((p.number === undefined) !== (d.number === undefined)) {
      add(s, 'one side has it in a range of many slots, the other alone');
      continue;
    }
    if (p.number === undefined) continue;
    if (p.number !== d.number) add(s, `the page counts it as number ${p.number}, the document ${d.number}`);
    else if (!d.what.includes(p.subject)) add(s, `the page says it is about "${p.subject}", the document "${d.what}"`);
  }
  return out.map((x) => `slots ${x.from}${x.to !== x.from ? ` to ${x.to}` : ''}: ${x.why}`);
}

function main() {
  const page = pageSlots(pagePlan(fs.readFileSync(path.join(root, 'programs/infodriver/web/app.js'), 'utf8')));
  const doc = docSlots(docPlan(fs.readFileSync(path.join(root, 'docs/slots.md'), 'utf8')));

  // The comparison itself catches faults: a shifted base, a missing range,
  // a command taken for state, a range about something else.
  const broken = page.map((x) => ({ ...x }));
  broken[2300] = { kind: 'state', number: 0, subject: 'output' };
  broken[2310] = { ...broken[2310], number: 11 };
  broken[4095] = { kind: 'unused' };
  broken[905] = { ...broken[905], subject: 'channel' };
  const seen = differences(broken, doc);
  assert.deepEqual(seen, [
    'slots 905: the page says it is about "channel", the document "label of strip slot − 900, ~ kept as the console sent it"',
    'slots 2300: the page says state, the document command',
    'slots 2310: the page counts it as number 11, the document 10',
    'slots 4095: the page says unused, the document command',
  ]);

  const diff = differences(page, doc);
  assert.deepEqual(diff, [], `the page's slot map and docs/slots.md differ:\n${diff.join('\n')}`);
  const used = page.filter((x) => x.kind !== 'unused').length;
  console.log(`ok: the page and docs/slots.md agree on all ${SLOTS} slots (${used} used)`);
}

try {
  main();
} catch (err) {
  console.error(`FAILED: ${err.message}`);
  process.exitCode = 1;
}
