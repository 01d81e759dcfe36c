// Proves that the committed board/dist is exactly what the sources build:
// type-checks, builds into a temporary directory and compares every file.
// The C++ build embeds board/dist without Node, so the two must never drift.
// Usage: node scripts/check-dist.mjs   (from board/, after `npm ci`)

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const board = join(dirname(fileURLToPath(import.meta.url)), '..');
const committed = join(board, 'dist');

function files(dir) {
  return readdirSync(dir, { recursive: true })
    .map(String)
    .filter((name) => statSync(join(dir, name)).isFile())
    .sort();
}

const tsc = spawnSync(process.execPath, [join(board, 'node_modules/typescript/bin/tsc'), '--noEmit', '-p', board], {
  stdio: 'inherit',
});
if (tsc.status !== 0) {
  console.error('type check failed');
  process.exit(1);
}

const fresh = mkdtempSync(join(tmpdir(), 'orvane-board-dist-'));
try {
  await build({ root: board, logLevel: 'warn', build: { outDir: fresh, emptyOutDir: true } });
  const want = files(fresh);
  const have = files(committed);
  const problems = [];
  for (const name of want) {
    if (!have.includes(name)) problems.push(`missing from board/dist: ${name}`);
    else if (!readFileSync(join(fresh, name)).equals(readFileSync(join(committed, name)))) {
      problems.push(`differs from the sources' build: ${name}`);
    }
  }
  for (const name of have) if (!want.includes(name)) problems.push(`not built from the sources: ${name}`);
  if (problems.length > 0) {
    for (const p of problems) console.error(p);
    console.error(`board/dist is out of date: run \`npm run build\` in board/ and commit board/dist`);
    process.exit(1);
  }
  console.log(`board/dist matches the sources (${want.length} files: ${want.map((f) => relative('.', f)).join(', ')})`);
} finally {
  rmSync(fresh, { recursive: true, force: true });
}
