// Attacks from web pages, in a real Chromium against the real daemon: a
// page of the board's own origin trying to rewire its project, a page of
// another site framing the board, and the board's address on both halves
// of localhost, where only the daemon may answer.

import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium.mjs';
import { fakeRouter, getJSON, makeProject, makeSandbox, startDaemon, waitFor, type Daemon, type Sandbox } from './daemon';

const SLUG = 'attacked';
const BACKLOG = `---
runner: tmux
agents:
  - id: claude
    label: Claude
    command: claude {promptFile}
---
### Work <!-- id:cc0001 -->

- [ ] Only task <!-- id:a1b2c3 -->
  > Nothing to see.

### Elsewhere <!-- id:cc0002 -->

- [ ] Another <!-- id:d4e5f6 -->
`;

let sandbox: Sandbox;
let daemon: Daemon;
let router: ReturnType<typeof fakeRouter>;
let chromium: { context: BrowserContext; close: () => Promise<void> };
let project: string;

beforeAll(async () => {
  sandbox = makeSandbox();
  project = makeProject(sandbox, SLUG, BACKLOG);
  daemon = await startDaemon(sandbox, project, ['--orchestrator', 'tmux:e2e-chat']);
  router = fakeRouter(daemon, SLUG);
  await waitFor(async () => ((await getJSON(`${daemon.base}/api/${SLUG}/tasks`)).status === 200 ? true : undefined), 'registration');
  chromium = await launchChromium();
}, 60000);

afterAll(async () => {
  await chromium?.close();
  await router?.stop();
  await daemon?.stop();
  sandbox?.dispose();
});

async function openBoard(base: string): Promise<Page> {
  const page = await chromium.context.newPage();
  await page.goto(`${base}/${SLUG}/`, { timeout: 15000 });
  await page.locator('.card').first().waitFor({ timeout: 15000 });
  return page;
}

const debugLog = () => readFileSync(join(sandbox.home, '.orvane', 'debug.log'), 'utf8');

describe('web pages against the daemon', () => {
  it('lets no page, not even of its own origin, rewire the project', async () => {
    const page = await openBoard(daemon.base);
    // What a script on the board's origin could try: point the project at
    // another pane, drop it, or take another list over.
    const replies = await page.evaluate(
      async ({ cwd, slug }) => {
        const post = async (path: string, body: unknown) => {
          const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
          return [r.status, await r.text()];
        };
        return [
          await post('/api/register', { cwd, mainRepo: cwd, slug, orchestrator: 'tmux:elsewhere:0.0' }),
          await post('/api/unregister', { slug }),
          await post(`/api/${slug}/claim-list`, { listId: 'cc0002' }),
        ];
      },
      { cwd: project, slug: SLUG },
    );
    expect(replies).toEqual([
      [403, "403 forbidden: registering a project is for orvane's commands only\n"],
      [403, "403 forbidden: unregistering a project is for orvane's commands only\n"],
      [403, "403 forbidden: claiming a list is for orvane's commands only\n"],
    ]);
    // Nothing changed: same pane, project still there, no claim.
    const orchestrator = await getJSON(`${daemon.base}/api/${SLUG}/orchestrator`);
    expect(orchestrator.body).toMatchObject({ kind: 'tmux', handle: 'e2e-chat' });
    expect((await getJSON(`${daemon.base}/api/cc0002/tasks`)).status).toBe(404);
    expect(debugLog()).toContain("status=403 reason=registering a project is for orvane's commands only");
    // The page's own click still goes through to the router.
    const click = await page.evaluate(async (slug) => {
      const r = await fetch(`/api/${slug}/approve`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ taskId: 'a1b2c3' }) });
      return r.status;
    }, SLUG);
    expect(click).toBe(202);
    await waitFor(() => (router.leased.some((a) => a.kind === 'approve' && a.taskId === 'a1b2c3') ? true : undefined), 'the approve leased');
    await page.close();
  });

  it('cannot be shown in a frame of another site', async () => {
    const board = `${daemon.base}/${SLUG}/`;
    const site = http.createServer((_, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><p>win a prize</p><iframe id="board" src="${board}" width="800" height="600"></iframe>`);
    });
    await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve));
    try {
      const page = await chromium.context.newPage();
      const answered = page.waitForResponse((r) => r.url() === board);
      await page.goto(`http://127.0.0.1:${(site.address() as AddressInfo).port}/`);
      const response = await answered;
      expect(response.headers()['x-frame-options']).toBe('DENY');
      expect(response.headers()['content-security-policy']).toBe("frame-ancestors 'none'");
      // The browser puts its error page in the frame; the board, which
      // would show its cards within moments, never appears there.
      const frame = await waitFor(() => page.frames().find((f) => f !== page.mainFrame()), 'the frame');
      const shown = await waitFor(
        async () => {
          if (frame.url().startsWith('chrome-error:')) return 'blocked';
          return (await frame.locator('.card').count().catch(() => 0)) > 0 ? 'board' : undefined;
        },
        'the frame to settle',
      );
      expect(shown).toBe('blocked');
      await page.close();
    } finally {
      site.close();
    }
  });

  it('answers on both halves of localhost, and its pages there may click', async () => {
    const port = new URL(daemon.base).port;
    for (const base of [`http://[::1]:${port}`, `http://localhost:${port}`]) {
      const page = await openBoard(base);
      expect(await page.locator('.card').count()).toBe(2);
      const click = await page.evaluate(async (slug) => {
        const r = await fetch(`/api/${slug}/discard`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ taskId: 'd4e5f6' }) });
        return r.status;
      }, SLUG);
      expect(click, base).toBe(202);
      await page.close();
    }
  });
});
