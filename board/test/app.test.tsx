// @vitest-environment jsdom
// The rendered page: texts, titles and the button rules that live in the
// components rather than in the controller.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, DISPATCH_DISABLED_TEXT } from '../src/components/App';
import { BoardController, type Timers } from '../src/controller';
import { ThemeController } from '../src/theme';
import type { Snapshot } from '../src/types';
import { list, reply, snapshot, task } from './fixtures';

let container: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  container = document.createElement('div');
  document.body.appendChild(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
  vi.useRealTimers();
});

type FetchFn = (url: string, init: RequestInit) => Promise<Response>;

function mount(
  slug = 'notes',
  fetchFn: FetchFn = async () => reply(202, { ok: true, queued: true }),
  timers?: Timers,
) {
  const fetchSpy = vi.fn(fetchFn);
  const controller = new BoardController({ apiBase: '/api/notes', fetch: fetchSpy, hooks: { __dispatchViaAPI: true }, timers });
  const theme = new ThemeController({ storage: null, matchMedia: null, root: document.documentElement });
  act(() => render(<App controller={controller} theme={theme} slug={slug} />, container));
  const load = (snap: Snapshot) => act(() => controller.loadTasks(snap));
  return { controller, fetchSpy, load };
}

const text = (selector: string) => container.querySelector(selector)?.textContent ?? null;
const card = (id: string) => container.querySelector(`[data-task-id="${id}"]`) as HTMLElement;
const buttons = (id: string) => [...card(id).querySelectorAll<HTMLButtonElement>('.actions button')];
const click = (el: Element) => act(() => (el as HTMLElement).click());

const board = () =>
  snapshot(
    [
      list('Backend', [
        task('t1', { title: 'Todo task', description: 'Some **detail**' }),
        task('d1', { status: 'doing', branch: 'task/d1-x', agent: 'claude' }),
        task('r1', { status: 'review', tags: ['ui', 'api'] }),
        task('x1', { status: 'done' }),
      ], { instructions: 'Use the staging database' }),
    ],
    { filename: 'TODO.local.md' },
  );

describe('page', () => {
  it('waits for data, then shows the header, progress and lists', () => {
    const { load } = mount();
    expect(text('.subtitle')).toBe('Loading...');
    expect(text('.lists')).toBe('Waiting for data...');
    expect(text('.heading')).toBe('/notes/TODO.md');
    load(board());
    expect(text('.heading')).toBe('/notes/TODO.local.md');
    expect(text('.subtitle')).toBe('1/4 done');
    expect((container.querySelector('.progress-fill') as HTMLElement).style.width).toBe('25%');
    expect(text('.list-name')).toBe('Backend');
    expect(text('.list-count')).toBe('1/4');
    expect(text('.tooltip')).toBe('Use the staging database');
    expect([...card('r1').querySelectorAll('.tag')].map((t) => t.textContent)).toEqual(['ui', 'api']);
    expect(text('[data-task-id="d1"] .meta')).toBe('Claude is working ontask/d1-x');
    expect(text('[data-task-id="r1"] .meta')).toBe('Ready for review');
  });

  it('shows a snapshot that arrives between the first paint and the subscription', () => {
    const controller = new BoardController({ apiBase: '/api/notes', hooks: {} });
    const theme = new ThemeController({ storage: null, matchMedia: null, root: document.documentElement });
    render(<App controller={controller} theme={theme} slug="notes" />, container);
    expect(text('.subtitle')).toBe('Loading...');
    controller.loadTasks(board());
    act(() => {
      vi.advanceTimersToNextFrame();
      vi.advanceTimersByTime(100);
    });
    expect(text('.subtitle')).toBe('1/4 done');
  });

  it('shows just the file name without a slug, and the empty board text', () => {
    const { load } = mount('');
    load(snapshot([], { filename: undefined }));
    expect(text('.heading')).toBe('TODO.md');
    expect(text('.lists')).toBe('No tasks yet. Add tasks to your TODO.md to get started.');
    expect(text('.subtitle')).toBe('0/0 done');
  });

  it('expands a card by click, Enter or Space, and shows one button per agent for a todo task', () => {
    const { load, controller } = mount();
    load(board());
    const row = card('t1').querySelector('.row') as HTMLElement;
    click(row);
    expect(buttons('t1').map((b) => b.textContent?.trim())).toEqual(['Claude', 'Codex']);
    act(() => void row.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(controller.state.expanded.t1).toBe(false);
    act(() => void row.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true })));
    expect(controller.state.expanded.t1).toBe(true);
  });

  it('does not expand a done card without a description, and hides its chevron', () => {
    const { load, controller } = mount();
    load(board());
    click(card('x1').querySelector('.row')!);
    expect(controller.state.expanded.x1).toBeUndefined();
    expect((card('x1').querySelector('.expand') as HTMLElement).hidden).toBe(true);
  });

  it('dispatches on an agent button', () => {
    const { load, fetchSpy } = mount();
    load(board());
    click(card('t1').querySelector('.row')!);
    click(buttons('t1')[1]);
    expect(fetchSpy).toHaveBeenCalledWith('/api/notes/dispatch', expect.objectContaining({ body: '{"taskId":"t1","agentId":"codex"}' }));
    expect(card('t1').dataset.status).toBe('doing');
  });

  it('times the discard confirmation with the board\'s own timers', () => {
    const waiting = new Map<number, { fn: () => void; ms: number }>();
    let next = 0;
    const timers: Timers = {
      setTimeout: (fn, ms) => (waiting.set(++next, { fn, ms }), next),
      clearTimeout: (handle) => void waiting.delete(handle as number),
    };
    const { load } = mount('notes', undefined, timers);
    load(board());
    click(card('d1').querySelector('.row')!);
    const [discard] = buttons('d1');
    click(discard);
    const confirm = [...waiting.values()].find((t) => t.ms === 3000);
    expect(confirm).toBeDefined();
    expect(discard.textContent).toBe('Click again to confirm');
    act(() => confirm!.fn());
    expect(discard.textContent).toBe('Discard');
  });

  it('asks for a second click within 3 seconds before discarding', () => {
    const { load, fetchSpy } = mount();
    load(board());
    click(card('d1').querySelector('.row')!);
    const [discard] = buttons('d1');
    expect([discard.textContent, discard.title]).toEqual(['Discard', 'Discard task and delete worktree']);
    click(discard);
    expect([discard.textContent, discard.title]).toEqual([
      'Click again to confirm',
      'Click again to confirm — deletes worktree and branch',
    ]);
    act(() => void vi.advanceTimersByTime(3000));
    expect(discard.textContent).toBe('Discard');
    click(discard);
    click(buttons('d1')[0]);
    expect(fetchSpy).toHaveBeenCalledWith('/api/notes/discard', expect.objectContaining({ body: '{"taskId":"d1"}' }));
    expect(fetchSpy).toHaveBeenCalledTimes(1);
  });

  it('offers discard and approve on a review task and shows them pending', async () => {
    let resolve!: (r: Response) => void;
    const { load, controller } = mount('notes', () => new Promise((r) => (resolve = r)));
    const approve = vi.spyOn(controller, 'approve');
    load(board());
    click(card('r1').querySelector('.row')!);
    const labels = () => buttons('r1').map((b) => [b.textContent?.trim(), b.title, b.disabled]);
    expect(labels()).toEqual([
      ['Discard', 'Discard task and delete worktree', false],
      ['Approve', 'Approve and merge into the current branch', false],
    ]);
    click(buttons('r1')[1]);
    expect(labels().map(([label, , disabled]) => [label, disabled])).toEqual([
      ['Discard', true],
      ['Approving...', true],
    ]);
    await act(async () => {
      resolve(reply(202, { ok: true }));
      await approve.mock.results[0].value;
    });
    expect(labels()[1][0]).toBe('Approve');
  });

  it('with canDispatch false shows the banner and disables every button, but cards still expand', () => {
    const { load } = mount();
    load({ ...board(), canDispatch: false });
    expect(text('.banner-disabled')).toBe(DISPATCH_DISABLED_TEXT);
    expect((container.querySelector('.banner-disabled') as HTMLElement).title).toBe('Click-to-dispatch disabled');
    for (const id of ['t1', 'd1', 'r1']) click(card(id).querySelector('.row')!);
    const all = ['t1', 'd1', 'r1'].flatMap(buttons);
    expect(all).toHaveLength(5);
    expect(all.every((b) => b.disabled)).toBe(true);
    expect(new Set(buttons('t1').map((b) => b.title))).toEqual(
      new Set(['Actions disabled — run /orvane-start in a chat (Claude Code / Open Code / Pi; $orvane-start in Codex) to enable click-to-dispatch']),
    );
    expect(new Set([...buttons('d1'), ...buttons('r1')].map((b) => b.title))).toEqual(
      new Set(['Actions disabled — run /orvane-start in a chat to enable click-to-dispatch']),
    );
  });

  it('counts a missing canDispatch as true', () => {
    const { load } = mount();
    load({ ...board(), canDispatch: undefined });
    expect(container.querySelector('.banner-disabled')).toBeNull();
  });

  it('hides the action buttons while disconnected and turns the status bar red', () => {
    const { load, controller } = mount();
    load(board());
    click(card('d1').querySelector('.row')!);
    expect(buttons('d1')).toHaveLength(1);
    act(() => controller.onStreamError());
    expect(card('d1').querySelector('.actions')).toBeNull();
    expect(container.querySelector('.statusbar')?.classList.contains('disconnected')).toBe(true);
    expect(text('.sb-left')).toBe('disconnected — run /orvane-start in your chat to reconnect');
    expect(text('.sb-right')).toBe('tmux·main');
    expect((container.querySelector('.conn-dot') as HTMLElement).title).toBe('Disconnected');
  });

  it('shows the hovered task in the status bar', () => {
    const { load } = mount();
    load(board());
    expect(text('.sb-left')).toBe('2 in progress');
    act(() => void card('d1').querySelector('.title')!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    expect(text('.sb-left')).toBe('Task d1');
    expect(text('.sb-right')).toBe('Claude is working ontask/d1-xtmux·main');
    act(() => void container.querySelector('.list-header')!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    expect(text('.sb-right')).toBe('1/4tmux·main');
    act(() => void card('r1').dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    expect(text('.sb-left')).toBe('Task r1');
    act(() => void container.querySelector('.lists')!.dispatchEvent(new MouseEvent('mouseleave')));
    expect(text('.sb-right')).toBe('1/4tmux·main');
  });

  it('dismisses the error banner on click', () => {
    const { controller } = mount();
    act(() => controller.showError('Approve failed: x'));
    const banner = container.querySelector('.banner-error') as HTMLElement;
    expect([banner.textContent, banner.title]).toEqual(['Approve failed: x', 'Click to dismiss']);
    click(banner);
    expect(container.querySelector('.banner-error')).toBeNull();
  });

  it('collapses a list from its header but not from its info icon', () => {
    const { load, controller } = mount();
    load(board());
    click(container.querySelector('.list-info')!);
    expect(controller.state.collapsed.Backend).toBeUndefined();
    click(container.querySelector('.list-header')!);
    expect(container.querySelector('.list')?.classList.contains('collapsed')).toBe(true);
  });

  it('copies the id from its chip and shows "Copied" for 1.2 seconds', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { load } = mount();
    load(board());
    await act(async () => {
      (card('t1').querySelector('.id-chip') as HTMLElement).click();
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith('t1');
    expect(text('[data-task-id="t1"] .id-chip')).toBe('Copied');
    expect(card('t1').querySelector('.actions')).toBeNull();
    act(() => void vi.advanceTimersByTime(1200));
    expect(text('[data-task-id="t1"] .id-chip')).toBe('t1');
  });

  it('renders a description as sanitised Markdown', () => {
    const { load } = mount();
    load(board());
    expect(card('t1').querySelector('.desc')?.innerHTML).toBe('<p>Some <strong>detail</strong></p>\n');
  });
});
