// Web board figures: gzip size of the built script and stylesheet, and
// render times in headless Chromium for the first snapshot of a 1,000-task
// board and for an update that changes one task. Times run from the moment
// the snapshot's text reaches the page (the stream event's arrival: it is
// parsed, applied and rendered) to the first frame painted after it.
//
// Usage: node bench/web/board_bench.mjs [runs]   (after `npm ci` in board/)

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { launchChromium } from '../../board/e2e/chromium.mjs';
import { startStubServer } from './stub-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '../../board/dist');
const runs = Number(process.argv[2] ?? 15);

const LIMITS = { js: 80 * 1024, css: 15 * 1024, first: 300, update: 50 };

function assetSizes() {
  const sizes = {};
  for (const name of readdirSync(join(dist, 'assets'))) {
    const kind = name.endsWith('.js') ? 'js' : name.endsWith('.css') ? 'css' : null;
    if (!kind) continue;
    const bytes = readFileSync(join(dist, 'assets', name));
    sizes[kind] = { name, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  }
  return sizes;
}

const STATUSES = ['todo', 'todo', 'todo', 'doing', 'review', 'done', 'done'];
const PRIORITIES = ['low', 'medium', 'high'];

// 20 lists of 50 tasks with short Markdown descriptions, tags and branches,
// like a large real backlog.
function board(tasks = 1000, lists = 20) {
  const out = [];
  for (let l = 0; l < lists; l++) {
    const items = [];
    for (let t = 0; t < tasks / lists; t++) {
      const n = l * (tasks / lists) + t;
      const id = n.toString(16).padStart(6, '0');
      const status = STATUSES[n % STATUSES.length];
      items.push({
        id,
        title: `Task ${n}: make the ${['parser', 'router', 'server', 'board'][n % 4]} handle case ${n}`,
        description: `Fix **case ${n}** in \`module_${n % 37}\`; see [notes](https://example.org/${n}).\nKeep the public API unchanged.`,
        status,
        list: `List ${l}`,
        priority: PRIORITIES[n % 3],
        ...(status === 'doing' || status === 'review' ? { branch: `task/${id}-case-${n}`, agent: 'claude' } : {}),
        ...(status === 'done' ? { commitHash: `c0ffee${id}`.slice(0, 7) } : {}),
        tags: n % 5 === 0 ? ['perf', 'api'] : [],
        rawLine: `- [ ] Task ${n} <!-- id:${id} -->`,
        lineNumber: n + 10,
      });
    }
    out.push({ id: `l${l}`, name: `List ${l}`, tasks: items });
  }
  return {
    lists: out,
    agents: [
      { id: 'claude', label: 'Claude', command: 'claude {promptFile}' },
      { id: 'codex', label: 'Codex', command: 'codex {promptFile}' },
    ],
    completedCount: 0,
    totalCount: tasks,
    runner: 'tmux',
    filename: 'TODO.md',
    branch: 'main',
    canDispatch: true,
  };
}

// Hands the snapshot text to the page as the stream does and waits for the
// first frame painted after it.
async function timeLoad(page, json) {
  return page.evaluate(async (text) => {
    const start = performance.now();
    window.__loadTasks(text);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, json);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const sizes = assetSizes();
const server = await startStubServer(dist, 'bench');
const { context, close } = await launchChromium({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
const snapshot = board();
const first = JSON.stringify(snapshot);

const firstTimes = [];
const updateTimes = [];
for (let i = 0; i < runs; i++) {
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__loadTasks === 'function');
  firstTimes.push(await timeLoad(page, first));
  const count = await page.locator('.card').count();
  if (count !== 1000) throw new Error(`expected 1000 cards, found ${count}`);
  // Alternate one task between todo and doing, as a dispatch does.
  for (let j = 0; j < 4; j++) {
    const next = structuredClone(snapshot);
    next.lists[7].tasks[3].status = j % 2 === 0 ? 'doing' : 'todo';
    updateTimes.push(await timeLoad(page, JSON.stringify(next)));
  }
}
await close();
await server.close();

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const rows = [
  ['script bundle (gzip)', kb(sizes.js.gzip), kb(LIMITS.js), sizes.js.gzip <= LIMITS.js],
  ['stylesheet (gzip)', kb(sizes.css.gzip), kb(LIMITS.css), sizes.css.gzip <= LIMITS.css],
  ['first snapshot, 1,000 tasks (median)', `${median(firstTimes).toFixed(1)} ms`, `${LIMITS.first} ms`, median(firstTimes) <= LIMITS.first],
  ['one-task update (median)', `${median(updateTimes).toFixed(1)} ms`, `${LIMITS.update} ms`, median(updateTimes) <= LIMITS.update],
];
console.log(`web board: ${sizes.js.name} ${kb(sizes.js.raw)} raw, ${sizes.css.name} ${kb(sizes.css.raw)} raw; ${runs} page loads, ${updateTimes.length} updates`);
for (const [what, value, limit, ok] of rows) console.log(`  ${what.padEnd(40)} ${value.padStart(10)}  (target <= ${limit}) ${ok ? 'ok' : 'OVER'}`);
console.log(`  first snapshot min/max: ${Math.min(...firstTimes).toFixed(1)} / ${Math.max(...firstTimes).toFixed(1)} ms; update min/max: ${Math.min(...updateTimes).toFixed(1)} / ${Math.max(...updateTimes).toFixed(1)} ms`);
process.exitCode = rows.every((r) => r[3]) ? 0 : 1;
