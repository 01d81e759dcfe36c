import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { findTask } from '../src/changes';
import { BoardController, type PageHooks } from '../src/controller';
import type { Snapshot } from '../src/types';
import { list, reply, snapshot, task } from './fixtures';

type FetchFn = (url: string, init: RequestInit) => Promise<Response>;

function setup(fetchFn: FetchFn = async () => reply(202, { ok: true, queued: true }), hooks?: PageHooks) {
  const log = vi.fn();
  const fetchSpy = vi.fn(fetchFn);
  const controller = new BoardController({
    apiBase: '/api/notes',
    fetch: fetchSpy,
    hooks: hooks ?? { __dispatchViaAPI: true, __agentQueue: [] },
    log,
  });
  return { controller, fetchSpy, log };
}

function statusIn(controller: BoardController, id: string): string | undefined {
  const board = controller.state.board;
  return board ? findTask(board, id)?.task.status : undefined;
}

const base = () =>
  snapshot([
    list('Backend', [task('aaa111'), task('bbb222', { status: 'doing', branch: 'task/bbb222-x' })]),
    list('Docs', [task('ccc333', { status: 'review' })]),
  ]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('applying snapshots', () => {
  it('shows the first snapshot at once without animations', () => {
    const { controller } = setup();
    controller.onSnapshotEvent(JSON.stringify(base()));
    expect(controller.state.board?.lists.map((l) => l.name)).toEqual(['Backend', 'Docs']);
    expect(controller.state.animations).toEqual({});
  });

  it('animates new, changed and newly done tasks against the previous snapshot', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const next = snapshot([
      list('Backend', [
        task('aaa111', { title: 'Renamed' }),
        task('bbb222', { status: 'done', branch: 'task/bbb222-x' }),
        task('new444'),
      ]),
      list('Docs', [task('ccc333', { status: 'review', priority: 'high' })]),
    ]);
    controller.loadTasks(next);
    const kinds = Object.fromEntries(Object.entries(controller.state.animations).map(([id, a]) => [id, a.kind]));
    expect(kinds).toEqual({ aaa111: 'changed', bbb222: 'done', new444: 'enter', ccc333: 'changed' });
  });

  it('does not animate a change of description, tags or branch alone', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const next = base();
    next.lists[0].tasks[0] = { ...next.lists[0].tasks[0], description: 'new text', tags: ['x'] };
    controller.loadTasks(next);
    expect(controller.state.animations).toEqual({});
    expect(findTask(controller.state.board!, 'aaa111')?.task.description).toBe('new text');
  });

  it('clears animations 2.1 seconds after the snapshot is shown', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const next = base();
    next.lists[0].tasks.push(task('new444'));
    controller.loadTasks(next);
    vi.advanceTimersByTime(2099);
    expect(controller.state.animations.new444?.kind).toBe('enter');
    vi.advanceTimersByTime(1);
    expect(controller.state.animations).toEqual({});
  });

  it('keeps the old board for 1.9 seconds while removed tasks fade out', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const next = base();
    next.lists[0].tasks.splice(0, 1);
    next.lists[1].tasks[0] = { ...next.lists[1].tasks[0], status: 'done' };
    controller.loadTasks(next);

    expect(findTask(controller.state.board!, 'aaa111')).not.toBeNull();
    expect([...controller.state.exiting]).toEqual(['aaa111']);
    vi.advanceTimersByTime(1899);
    expect(findTask(controller.state.board!, 'aaa111')).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(findTask(controller.state.board!, 'aaa111')).toBeNull();
    expect(controller.state.exiting.size).toBe(0);
    // The change that arrived with the removal animates once it is shown.
    expect(controller.state.animations.ccc333?.kind).toBe('done');
  });

  it('shows the newest snapshot when another arrives during the hold, and ends the hold if the task returns', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const without = base();
    without.lists[0].tasks.splice(0, 1);
    controller.loadTasks(without);
    vi.advanceTimersByTime(1000);

    const newer = base();
    newer.lists[0].tasks.splice(0, 1);
    newer.lists[0].tasks.push(task('new444'));
    controller.loadTasks(newer);
    expect(findTask(controller.state.board!, 'new444')).toBeNull();
    vi.advanceTimersByTime(900);
    expect(findTask(controller.state.board!, 'new444')).not.toBeNull();
    expect(findTask(controller.state.board!, 'aaa111')).toBeNull();

    // A removal undone before the hold ends shows the board at once.
    controller.loadTasks(without);
    vi.advanceTimersByTime(2000);
    controller.loadTasks(base());
    controller.loadTasks(without);
    controller.loadTasks(base());
    expect(controller.state.exiting.size).toBe(0);
    expect(findTask(controller.state.board!, 'aaa111')).not.toBeNull();
  });

  it('restarts the hold when another task starts fading', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const one = base();
    one.lists[0].tasks.splice(0, 1);
    controller.loadTasks(one);
    vi.advanceTimersByTime(1500);
    const two = base();
    two.lists[0].tasks.splice(0, 2);
    controller.loadTasks(two);
    expect([...controller.state.exiting].sort()).toEqual(['aaa111', 'bbb222']);
    vi.advanceTimersByTime(1899);
    expect(findTask(controller.state.board!, 'bbb222')).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(findTask(controller.state.board!, 'bbb222')).toBeNull();
  });

  it('reuses unchanged task objects so their cards skip re-rendering', () => {
    const { controller } = setup();
    controller.loadTasks(base());
    const before = controller.state.board!;
    const next = base();
    next.lists[1].tasks[0] = { ...next.lists[1].tasks[0], title: 'changed' };
    controller.loadTasks(next);
    const after = controller.state.board!;
    expect(after.lists[0]).toBe(before.lists[0]);
    expect(after.agents).toBe(before.agents);
    expect(after.lists[1].tasks[0]).not.toBe(before.lists[1].tasks[0]);
  });

  it('logs unparsable data and keeps the board', () => {
    const { controller, log } = setup();
    controller.loadTasks(base());
    controller.onSnapshotEvent('{not json');
    expect(log).toHaveBeenCalledWith('SSE parse error:', expect.any(SyntaxError));
    expect(controller.state.board?.lists).toHaveLength(2);
  });

  it('treats missing arrays and a missing status as empty and todo', () => {
    const { controller } = setup();
    controller.onSnapshotEvent(JSON.stringify({ lists: [{ name: 'L', tasks: [{ id: 'x1', title: 't' }] }] }));
    expect(controller.state.board?.agents).toEqual([]);
    void controller.dispatch('x1', 'claude');
    expect(statusIn(controller, 'x1')).toBeUndefined();
  });
});

describe('collapsing done lists', () => {
  const done = (id: string) => task(id, { status: 'done' });

  it('collapses once a list first seen all done, and leaves empty and unfinished lists open', () => {
    const { controller } = setup();
    controller.loadTasks(snapshot([list('Done', [done('d1')]), list('Empty', []), list('Open', [task('o1')])]));
    expect(controller.state.collapsed).toEqual({ Done: true });
  });

  it('considers an unfinished list again once it is all done', () => {
    const { controller } = setup();
    controller.loadTasks(snapshot([list('Open', [task('o1')])]));
    expect(controller.state.collapsed).toEqual({});
    controller.loadTasks(snapshot([list('Open', [done('o1')])]));
    expect(controller.state.collapsed).toEqual({ Open: true });
  });

  it("keeps the user's choice once the user toggled a list", () => {
    const { controller } = setup();
    controller.loadTasks(snapshot([list('Done', [done('d1')])]));
    controller.toggleCollapsed('Done');
    expect(controller.state.collapsed.Done).toBe(false);
    controller.loadTasks(snapshot([list('Done', [done('d1'), done('d2')])]));
    expect(controller.state.collapsed.Done).toBe(false);

    controller.toggleCollapsed('Fresh');
    controller.loadTasks(snapshot([list('Fresh', [done('f1')])]));
    expect(controller.state.collapsed.Fresh).toBe(true);
  });
});

describe('dispatch clicks', () => {
  it('shows the task as doing at once and posts the task and agent', async () => {
    let resolve!: (r: Response) => void;
    const { controller, fetchSpy } = setup(() => new Promise((r) => (resolve = r)));
    controller.loadTasks(base());
    const done = controller.dispatch('aaa111', 'codex');
    expect(statusIn(controller, 'aaa111')).toBe('doing');
    expect(fetchSpy).toHaveBeenCalledWith('/api/notes/dispatch', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"taskId":"aaa111","agentId":"codex"}',
    });
    resolve(reply(202, { ok: true, queued: true }));
    await done;
    expect(statusIn(controller, 'aaa111')).toBe('doing');
    expect(controller.state.error).toBeNull();
  });

  it.each([
    [
      'a refusal with an error',
      async () =>
        reply(409, {
          ok: false,
          error: 'no orchestrator registered for project — run /orvane-start in a chat session',
        }),
      'Dispatch failed: no orchestrator registered for project — run /orvane-start in a chat session',
    ],
    ['a failure without an error field', async () => reply(500, 'oops'), 'Dispatch failed: HTTP 500'],
    [
      'a network failure',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      'Dispatch failed: Failed to fetch',
    ],
  ])('rolls back to todo after %s', async (_name, fetchFn, banner) => {
    const { controller } = setup(fetchFn);
    controller.loadTasks(base());
    await controller.dispatch('aaa111', 'claude');
    expect(statusIn(controller, 'aaa111')).toBe('todo');
    expect(controller.state.error).toBe(banner);
  });

  it.each([
    ['a task that is not todo', 'bbb222', 'claude'],
    ['an unknown task', 'zzz999', 'claude'],
    ['an agent the snapshot does not list', 'aaa111', 'gemini'],
  ])('ignores %s', async (_name, taskId, agentId) => {
    const { controller, fetchSpy } = setup();
    controller.loadTasks(base());
    const before = controller.state.board;
    await controller.dispatch(taskId, agentId);
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(controller.state.board).toBe(before);
  });

  it('ignores clicks before the first snapshot', async () => {
    const { controller, fetchSpy } = setup();
    await controller.dispatch('aaa111', 'claude');
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it('queues the click on __agentQueue instead of posting when __dispatchViaAPI is not true', async () => {
    const hooks: PageHooks = { __dispatchViaAPI: false, __agentQueue: [] };
    const { controller, fetchSpy } = setup(undefined, hooks);
    controller.loadTasks(base());
    await controller.dispatch('aaa111', 'claude');
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(hooks.__agentQueue).toEqual([{ taskId: 'aaa111', agentId: 'claude' }]);
    expect(statusIn(controller, 'aaa111')).toBe('doing');
  });

  it('keeps the optimistic state until a snapshot replaces it', async () => {
    const { controller } = setup();
    controller.loadTasks(base());
    await controller.dispatch('aaa111', 'claude');
    expect(statusIn(controller, 'aaa111')).toBe('doing');
    controller.loadTasks(base());
    expect(statusIn(controller, 'aaa111')).toBe('todo');
  });
});

describe('approve and discard clicks', () => {
  it('marks the task pending while the request is in flight and leaves its status alone', async () => {
    let resolve!: (r: Response) => void;
    const { controller, fetchSpy } = setup(() => new Promise((r) => (resolve = r)));
    controller.loadTasks(base());
    const done = controller.approve('ccc333');
    expect(controller.state.pending).toEqual({ ccc333: 'approve' });
    expect(fetchSpy).toHaveBeenCalledWith('/api/notes/approve', expect.objectContaining({ body: '{"taskId":"ccc333"}' }));
    resolve(reply(202, { ok: true, queued: true }));
    await done;
    expect(controller.state.pending).toEqual({});
    expect(controller.state.error).toBeNull();
    expect(statusIn(controller, 'ccc333')).toBe('review');
  });

  it.each([
    ['approve', async () => reply(409, { ok: false, error: 'no orchestrator' }), 'Approve failed: no orchestrator'],
    ['approve', async () => reply(400, { ok: false }), 'Approve failed: unknown error'],
    ['discard', async () => reply(502, '<html>bad gateway'), 'Discard failed: unknown error'],
    [
      'discard',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      'Discard failed: Failed to fetch',
    ],
  ] as const)('%s shows its failure in the banner', async (kind, fetchFn, banner) => {
    const { controller } = setup(fetchFn);
    controller.loadTasks(base());
    await (kind === 'approve' ? controller.approve('ccc333') : controller.discard('ccc333'));
    expect(controller.state.error).toBe(banner);
    expect(controller.state.pending).toEqual({});
    expect(statusIn(controller, 'ccc333')).toBe('review');
  });
});

describe('named stream events', () => {
  it('turns a failed dispatch back to todo and names the action', async () => {
    const { controller } = setup();
    controller.loadTasks(base());
    await controller.dispatch('aaa111', 'claude');
    controller.onActionErrorEvent('{"taskId":"aaa111","kind":"dispatch","ok":false,"error":"task not found"}');
    expect(controller.state.error).toBe('Dispatch failed: task not found');
    expect(statusIn(controller, 'aaa111')).toBe('todo');
  });

  it.each([
    ['approve', 'Approve failed: merge conflict'],
    ['discard', 'Discard failed: merge conflict'],
    ['clean', 'Discard failed: merge conflict'],
  ])('leaves the status alone for kind %s', (kind, banner) => {
    const { controller } = setup();
    controller.loadTasks(base());
    controller.onActionErrorEvent(JSON.stringify({ taskId: 'bbb222', kind, ok: false, error: 'merge conflict' }));
    expect(controller.state.error).toBe(banner);
    expect(statusIn(controller, 'bbb222')).toBe('doing');
  });

  it('reads a missing error as empty text', () => {
    const { controller } = setup();
    controller.onActionErrorEvent('{"taskId":"x","kind":"approve","ok":false}');
    expect(controller.state.error).toBe('Approve failed: ');
  });

  it('tells the developer to run a stuck review notification by hand', () => {
    const { controller } = setup();
    controller.onNotifyStuckEvent('{"id":"0123456789abcdef","kind":"notify","taskId":"ccc333","message":"/orvane-review ccc333","attempts":2}');
    expect(controller.state.error).toBe(
      'Task ccc333 is ready for review but the orchestrator pane is unreachable — run /orvane-review ccc333 manually.',
    );
  });

  it('logs named events it cannot parse', () => {
    const { controller, log } = setup();
    controller.onActionErrorEvent('nope');
    controller.onNotifyStuckEvent('nope');
    controller.onActionErrorEvent('null');
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      'action-error parse failure:',
      'notify-stuck parse failure:',
      'action-error parse failure:',
    ]);
    expect(controller.state.error).toBeNull();
  });

  it('marks the page disconnected on a stream error until the next event', () => {
    const { controller } = setup();
    controller.onStreamError();
    expect(controller.state.disconnected).toBe(true);
    controller.onSnapshotEvent(JSON.stringify(base()));
    expect(controller.state.disconnected).toBe(false);
    controller.onStreamError();
    controller.onNotifyStuckEvent('{"taskId":"a","message":"m"}');
    expect(controller.state.disconnected).toBe(false);
  });
});

describe('error banner', () => {
  it('hides 6 seconds after it was last set, and a new error replaces the old one', () => {
    const { controller } = setup();
    controller.showError('first');
    vi.advanceTimersByTime(5000);
    controller.showError('second');
    vi.advanceTimersByTime(5999);
    expect(controller.state.error).toBe('second');
    vi.advanceTimersByTime(1);
    expect(controller.state.error).toBeNull();
  });

  it('hides at once when dismissed', () => {
    const { controller } = setup();
    controller.showError('boom');
    controller.dismissError();
    expect(controller.state.error).toBeNull();
  });
});

describe('page hooks', () => {
  it('sets a status locally and marks done', () => {
    const { controller } = setup();
    controller.loadTasks(base() as Snapshot);
    controller.setTaskState('aaa111', 'review');
    expect(statusIn(controller, 'aaa111')).toBe('review');
    controller.markDone('aaa111');
    expect(statusIn(controller, 'aaa111')).toBe('done');
    controller.markDone('missing');
    expect(controller.state.board?.lists[0].tasks).toHaveLength(2);
  });
});
