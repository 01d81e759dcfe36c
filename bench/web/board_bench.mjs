// Web board figures: gzip size of the built script and stylesheet, and
// render times in headless Chromium for the first snapshot of a 1,000-task
// board and for an update that changes one task. Times run from the moment
// the snapshot's text reaches the page (the stream event's arrival: it is
// parsed, applied and rendered) to the first frame painted after it.
//
// The machine is shared, so beside the wall-clock time each figure also
// gives the CPU time the renderer's main thread spent (from
// /proc/<pid>/schedstat), which waiting for a busy CPU does not inflate.
//
// A big board renders the descriptions of its first screenful before that
// frame and the others in the tasks right after it; the time until every
// description is rendered is shown too.
//
// Usage: node bench/web/board_bench.mjs [runs]   (after `npm ci` in board/)

import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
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

// Main-thread CPU nanoseconds of every renderer process.
async function rendererCpu(browserSession) {
  const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
  let total = 0;
  for (const p of processInfo) {
    const file = `/proc/${p.id}/schedstat`;
    if (p.type === 'renderer' && existsSync(file)) total += Number(readFileSync(file, 'utf8').split(' ')[0]);
  }
  return total;
}

// Hands the snapshot text to the page as the stream does and waits for the
// first frame painted after it; gives wall and main-thread CPU milliseconds.
async function timeLoad(page, browserSession, json) {
  const cpuBefore = await rendererCpu(browserSession);
  const wall = await page.evaluate(async (text) => {
    const start = performance.now();
    window.__benchStart = start;
    window.__loadTasks(text);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, json);
  const cpu = ((await rendererCpu(browserSession)) - cpuBefore) / 1e6;
  return { wall, cpu };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const sizes = assetSizes();
const server = await startStubServer(dist, 'bench');
const { context, close } = await launchChromium({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
const browserSession = await context.browser().newBrowserCDPSession();
const snapshot = board();
const first = JSON.stringify(snapshot);

const firstTimes = [];
const completeTimes = [];
const updateTimes = [];
for (let i = 0; i < runs; i++) {
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__loadTasks === 'function');
  firstTimes.push(await timeLoad(page, browserSession, first));
  const count = await page.locator('.card').count();
  if (count !== 1000) throw new Error(`expected 1000 cards, found ${count}`);
  // Every description rendered (each has a <strong> once it is HTML).
  completeTimes.push(
    await page.evaluate(async () => {
      while (document.querySelectorAll('.desc strong').length < 1000) await new Promise((r) => setTimeout(r, 5));
      return performance.now() - window.__benchStart;
    }),
  );
  // Alternate one task between todo and doing, as a dispatch does.
  for (let j = 0; j < 4; j++) {
    const next = structuredClone(snapshot);
    next.lists[7].tasks[3].status = j % 2 === 0 ? 'doing' : 'todo';
    updateTimes.push(await timeLoad(page, browserSession, JSON.stringify(next)));
  }
}
await close();
await server.close();

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const ms = (n) => `${n.toFixed(1)} ms`;
const firstWall = median(firstTimes.map((t) => t.wall));
const firstCpu = median(firstTimes.map((t) => t.cpu));
const updateWall = median(updateTimes.map((t) => t.wall));
const updateCpu = median(updateTimes.map((t) => t.cpu));
const complete = median(completeTimes);
const rows = [
  ['script bundle (gzip)', kb(sizes.js.gzip), kb(LIMITS.js), sizes.js.gzip <= LIMITS.js],
  ['stylesheet (gzip)', kb(sizes.css.gzip), kb(LIMITS.css), sizes.css.gzip <= LIMITS.css],
  ['first snapshot, 1,000 tasks: wall', ms(firstWall), `${LIMITS.first} ms`, firstWall <= LIMITS.first],
  ['first snapshot, 1,000 tasks: main-thread CPU', ms(firstCpu), `${LIMITS.first} ms`, firstCpu <= LIMITS.first],
  ['  every description rendered: wall', ms(complete), 'none', true],
  ['one-task update: wall', ms(updateWall), `${LIMITS.update} ms`, updateWall <= LIMITS.update],
  ['one-task update: main-thread CPU', ms(updateCpu), `${LIMITS.update} ms`, updateCpu <= LIMITS.update],
];
console.log(
  `web board: ${sizes.js.name} ${kb(sizes.js.raw)} raw, ${sizes.css.name} ${kb(sizes.css.raw)} raw; ` +
    `medians of ${runs} page loads and ${updateTimes.length} updates; load average ${loadavg()[0].toFixed(1)}`,
);
for (const [what, value, limit, ok] of rows) console.log(`  ${what.padEnd(46)} ${value.padStart(10)}  ${limit === 'none' ? '' : `(target <= ${limit}) ${ok ? 'ok' : 'OVER'}`}`);
process.exitCode = rows.every((r) => r[3]) ? 0 : 1;
