// The web board in a real headless Chromium against the real daemon
// serving real projects: one with a chat (an orchestrator, and a stand-in
// router polling the queue) and one without.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium.mjs';
import {
  fakeRouter,
  getJSON,
  makeProject,
  makeSandbox,
  postJSON,
  startDaemon,
  waitFor,
  type Daemon,
  type Sandbox,
} from './daemon';

const ARTIFACTS = process.env.ORVANE_WEB_ARTIFACTS ?? join(process.cwd(), 'e2e-artifacts');

const FRONT_MATTER = `---
runner: tmux
agents:
  - id: claude
    label: Claude
    command: claude {promptFile}
  - id: codex
    label: Codex
    command: codex {promptFile}
---
`;

const BACKLOG = `${FRONT_MATTER}
### Backend <!-- id:aa0001 instructions: Run the tests before committing. -->

- [ ] !!! Fix login timeout <!-- id:a1b2c3 tags:auth,bug -->
  > Users are logged out after a minute; keep the **session API** unchanged.
- [~] !! Add rate limiting <!-- id:d4e5f6 agent:claude branch:task/d4e5f6-add-rate-limiting -->
  > Token bucket per key.
- [?] Paginate the audit log <!-- id:0a0b0c branch:task/0a0b0c-paginate -->
  > Page size 50. ![diagram](~/.orvane/images/diagram.png)
- [x] Remove the legacy session table <!-- id:111aaa agent:codex commit:9f8e7d6 -->

### Pasted <!-- id:aa0002 -->

- [ ] Snippet from a web page <!-- id:bad001 -->
  > <img src=x onerror="window.__pwned='img'"> <script>window.__pwned='script'</script> [link](javascript:window.__pwned='link') <svg onload="window.__pwned='svg'"></svg>
`;

// A 1x1 PNG for the image route.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

let sandbox: Sandbox;
let daemon: Daemon;
let router: ReturnType<typeof fakeRouter>;
let chromium: { context: BrowserContext; close: () => Promise<void> };
let chatProject: string;
let bareProject: string;
const CHAT = 'chatproj';
const BARE = 'bareproj';

beforeAll(async () => {
  sandbox = makeSandbox();
  mkdirSync(join(sandbox.home, '.orvane', 'images'), { recursive: true });
  writeFileSync(join(sandbox.home, '.orvane', 'images', 'diagram.png'), PNG);
  chatProject = makeProject(sandbox, CHAT, BACKLOG);
  bareProject = makeProject(sandbox, BARE, `${FRONT_MATTER}\n### Work <!-- id:bb0001 -->\n\n- [ ] Only task <!-- id:c0ffee -->\n  > Nothing to see.\n- [?] Waiting for review <!-- id:c0ffef -->\n`);
  // The daemon registers the directory it starts in, with this orchestrator.
  daemon = await startDaemon(sandbox, chatProject, ['--orchestrator', 'tmux:e2e-chat']);
  router = fakeRouter(daemon, CHAT);
  await waitFor(async () => ((await getJSON(`${daemon.base}/api/${CHAT}/tasks`)).status === 200 ? true : undefined), 'registration');
  const reg = await postJSON(`${daemon.base}/api/register`, { cwd: bareProject, mainRepo: bareProject, slug: BARE });
  expect(reg.status, JSON.stringify(reg.body)).toBe(200);
  chromium = await launchChromium({ viewport: { width: 1100, height: 760 } });
  mkdirSync(ARTIFACTS, { recursive: true });
}, 60000);

afterAll(async () => {
  await chromium?.close();
  await router?.stop();
  await daemon?.stop();
  // ORVANE_WEB_KEEP=1 keeps the sandbox (daemon log, backlogs) for a look.
  if (process.env.ORVANE_WEB_KEEP) console.log(`kept ${sandbox?.root}`);
  else sandbox?.dispose();
});

async function openBoard(slug: string, path = `/${slug}/`): Promise<Page> {
  const page = await chromium.context.newPage();
  const log: string[] = [];
  page.on('dialog', (dialog) => void dialog.dismiss());
  page.on('console', (m) => log.push(`console ${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => log.push(`pageerror: ${e.stack ?? e.message}`));
  page.on('requestfailed', (r) => log.push(`failed ${r.url()}: ${r.failure()?.errorText}`));
  page.on('response', (r) => log.push(`${r.status()} ${r.url()}`));
  await page.goto(`${daemon.base}${path}`, { timeout: 15000 });
  try {
    await page.locator('.card').first().waitFor({ timeout: 15000 });
  } catch (err) {
    const body = await page.locator('body').innerText().catch(() => '');
    throw new Error(
      `board did not show: ${String(err)}\npage: ${body}\n${log.join('\n')}\ndaemon:\n${daemon.stderr()}`,
    );
  }
  return page;
}

const card = (page: Page, id: string) => page.locator(`[data-task-id="${id}"]`);

describe('web board against the daemon', () => {
  it('renders the backlog', async () => {
    const page = await openBoard(CHAT);
    await expect(page.title()).resolves.toBe('orvane');
    expect(await page.locator('.heading').textContent()).toBe(`/${CHAT}/TODO.md`);
    expect(await page.locator('.subtitle').textContent()).toBe('1/5 done');
    expect(await page.locator('.list-name').allTextContents()).toEqual(['Backend', 'Pasted']);
    expect(await page.locator('.list-count').allTextContents()).toEqual(['1/4', '0/1']);
    expect(await page.locator('.card').evaluateAll((cards) => cards.map((c) => (c as HTMLElement).dataset.status))).toEqual([
      'todo',
      'doing',
      'review',
      'done',
      'todo',
    ]);
    expect(await card(page, 'a1b2c3').locator('.tag').allTextContents()).toEqual(['auth', 'bug']);
    expect(await card(page, 'd4e5f6').locator('.meta').textContent()).toBe('Claude is working ontask/d4e5f6-add-rate-limiting');
    expect(await card(page, 'a1b2c3').locator('.desc strong').textContent()).toBe('session API');
    expect(await page.locator('.sb-right').textContent()).toBe('1/5tmux·main');
    expect(await page.locator('.conn-dot').getAttribute('title')).toBe('Connected');
    expect(await page.locator('.banner-disabled').count()).toBe(0);
    // The description's image is served from the images directory.
    const img = card(page, '0a0b0c').locator('.desc img');
    expect(await img.getAttribute('src')).toBe('/images/diagram.png');
    await waitFor(async () => ((await img.evaluate((i) => (i as HTMLImageElement).naturalWidth)) === 1 ? true : undefined), 'image');
    await page.close();
  });

  it('serves the same board without a trailing slash', async () => {
    const page = await openBoard(CHAT, `/${CHAT}`);
    expect(await page.locator('.card').count()).toBe(5);
    await page.close();
  });

  it('updates live when the backlog changes on disk', async () => {
    const page = await openBoard(CHAT);
    // Records what the two changed cards go through, however busy the machine.
    await page.evaluate(() => {
      const seen = { added: [] as string[], changed: [] as string[], exitAt: 0, goneAt: 0 };
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      new MutationObserver(() => {
        const added = document.querySelector('[data-task-id="fee123"]');
        const changed = document.querySelector('[data-task-id="a1b2c3"]');
        if (changed) seen.changed.push(`${changed.className} ${changed.getAttribute('data-status')}`);
        if (added) {
          seen.added.push(added.className);
          if (!seen.exitAt && added.parentElement?.classList.contains('exiting')) seen.exitAt = performance.now();
        } else if (seen.exitAt && !seen.goneAt) {
          seen.goneAt = performance.now();
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    });
    const path = join(chatProject, 'TODO.md');
    const original = readFileSync(path, 'utf8');
    try {
      writeFileSync(
        path,
        original
          .replace('- [ ] !!! Fix login timeout', '- [x] !!! Fix login timeout')
          .replace('### Pasted', '- [ ] Brand new task <!-- id:fee123 -->\n\n### Pasted'),
      );
      await card(page, 'fee123').waitFor({ timeout: 15000 });
      await page.locator('.subtitle', { hasText: '2/6 done' }).waitFor({ timeout: 15000 });
    } finally {
      writeFileSync(path, original);
    }
    type Seen = { added: string[]; changed: string[]; exitAt: number; goneAt: number };
    await page.waitForFunction(() => (window as unknown as { __seen: Seen }).__seen.goneAt > 0, undefined, {
      timeout: 15000,
    });
    const seen = await page.evaluate(() => (window as unknown as { __seen: Seen }).__seen);
    expect(seen.added.some((c) => /anim-enter/.test(c))).toBe(true);
    expect(seen.changed.some((c) => /anim-done.* done$/.test(c))).toBe(true);
    // The removed task faded out while the old board stayed for 1.9 s.
    expect(seen.goneAt - seen.exitAt).toBeGreaterThanOrEqual(1800);
    expect(await page.locator('.subtitle').textContent()).toBe('1/5 done');
    await page.close();
  });

  it('posts a dispatch click and shows the task as doing', async () => {
    const page = await openBoard(CHAT);
    await card(page, 'a1b2c3').locator('.row').click();
    const request = page.waitForRequest((r) => r.url().endsWith(`/api/${CHAT}/dispatch`));
    const response = page.waitForResponse((r) => r.url().endsWith(`/api/${CHAT}/dispatch`));
    await card(page, 'a1b2c3').locator('button[data-agent-id="codex"]').click();
    const sent = await request;
    expect(sent.method()).toBe('POST');
    expect(sent.headers()['content-type']).toBe('application/json');
    expect(JSON.parse(sent.postData() ?? '')).toEqual({ taskId: 'a1b2c3', agentId: 'codex' });
    expect((await response).status()).toBe(202);
    expect(await card(page, 'a1b2c3').getAttribute('data-status')).toBe('doing');
    const action = await waitFor(() => router.leased.find((a) => a.kind === 'dispatch'), 'the queued dispatch');
    expect(action).toMatchObject({ kind: 'dispatch', taskId: 'a1b2c3', agentId: 'codex' });
    await page.close();
  });

  it('queues approve, and discard after its confirmation click', async () => {
    const page = await openBoard(CHAT);
    await card(page, '0a0b0c').locator('.row').click();
    await card(page, '0a0b0c').locator('.btn-approve').click();
    const discard = card(page, '0a0b0c').locator('.btn-discard');
    await discard.click();
    expect(await discard.textContent()).toBe('Click again to confirm');
    await discard.click();
    await waitFor(() => (router.leased.some((a) => a.kind === 'discard') ? true : undefined), 'the queued discard');
    const clicks = router.leased.filter((a) => a.taskId === '0a0b0c' && a.kind !== 'notify');
    expect(clicks.map((a) => a.kind).sort()).toEqual(['approve', 'discard']);
    expect(await page.locator('.banner-error').count()).toBe(0);
    await page.close();
  });

  it('shows the refusal of a project without a chat in the banner and rolls back', async () => {
    const page = await openBoard(BARE);
    // A page that still believes it can dispatch: the daemon has the last word.
    const { body } = await getJSON(`${daemon.base}/api/${BARE}/tasks`);
    await page.evaluate((snapshot) => (window as unknown as { __loadTasks(s: unknown): void }).__loadTasks({ ...(snapshot as object), canDispatch: true }), body);
    await card(page, 'c0ffee').locator('.row').click();
    await card(page, 'c0ffee').locator('button[data-agent-id="claude"]').click();
    const banner = page.locator('.banner-error');
    await banner.waitFor();
    expect(await banner.textContent()).toBe(
      'Dispatch failed: no orchestrator registered for project — run /orvane-start in a chat session',
    );
    expect(await card(page, 'c0ffee').getAttribute('data-status')).toBe('todo');
    await banner.click();
    expect(await banner.count()).toBe(0);
    await page.close();
  });

  it('disables every action while the project has no chat, but cards still expand', async () => {
    const page = await openBoard(BARE);
    await page.locator('.banner-disabled').waitFor();
    expect(await page.locator('.banner-disabled').textContent()).toBe(
      'Actions disabled — open this project in a chat (Claude Code / Open Code / Pi / Codex) and run /orvane-start ($orvane-start in Codex) to enable click-to-dispatch.',
    );
    await card(page, 'c0ffee').locator('.row').click();
    await card(page, 'c0ffef').locator('.row').click();
    const buttons = page.locator('.actions button');
    expect(await buttons.count()).toBe(4);
    expect(await buttons.evaluateAll((all) => all.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);
    expect((await card(page, 'c0ffee').locator('.desc').textContent())?.trim()).toBe('Nothing to see.');
    await page.close();
  });

  it('runs nothing from a description with script, handlers or script links', async () => {
    const page = await openBoard(CHAT);
    const desc = card(page, 'bad001').locator('.desc');
    await card(page, 'bad001').locator('.row').click();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned)).toBeUndefined();
    expect(await desc.locator('script, svg, [onerror], [onload]').count()).toBe(0);
    expect(await desc.locator('a').getAttribute('href')).toBeNull();
    // Even a click on what is left of the link runs nothing.
    await desc.locator('a').click();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned)).toBeUndefined();
    await page.close();
  });

  it('keeps the theme across a reload, and shows both themes', async () => {
    const page = await openBoard(CHAT);
    expect(await page.getAttribute('html', 'data-theme')).toBe('light');
    await card(page, 'a1b2c3').locator('.row').click();
    await card(page, '0a0b0c').locator('.row').click();
    await card(page, 'd4e5f6').hover();
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(ARTIFACTS, 'board-light.png'), fullPage: true });

    await page.locator('.theme-toggle').click();
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    expect(await page.evaluate(() => localStorage.getItem('orvane-theme'))).toBe('dark');
    await page.reload();
    await page.locator('.card').first().waitFor();
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    expect(await page.locator('.theme-toggle').getAttribute('title')).toBe('Toggle dark mode');
    await card(page, 'a1b2c3').locator('.row').click();
    await card(page, '0a0b0c').locator('.row').click();
    await card(page, 'd4e5f6').hover();
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(ARTIFACTS, 'board-dark.png'), fullPage: true });

    await page.locator('.theme-toggle').click();
    await page.reload();
    await page.locator('.card').first().waitFor();
    expect(await page.getAttribute('html', 'data-theme')).toBe('light');
    await page.close();
  });

  it('talks only to its own origin', async () => {
    const page = await chromium.context.newPage();
    const hosts = new Set<string>();
    page.on('request', (r) => hosts.add(new URL(r.url()).host));
    await page.goto(`${daemon.base}/${CHAT}/`);
    await page.locator('.card').first().waitFor();
    await card(page, 'a1b2c3').locator('.row').click();
    expect([...hosts]).toEqual([new URL(daemon.base).host]);
    await page.close();
  });
});
