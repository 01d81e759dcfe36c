import { describe, expect, it } from 'vitest';
import { statusBar, workingOnText } from '../src/describe';
import { list, snapshot, task } from './fixtures';

const board = snapshot([
  list('Backend', [
    task('t1', { title: 'Plain todo' }),
    task('d1', { status: 'doing', agent: 'claude', branch: 'task/d1-x', priority: 'high' }),
    task('d2', { status: 'doing' }),
    task('r1', { status: 'review', branch: 'task/r1-y' }),
    task('x1', { status: 'done', agent: 'codex', commitHash: 'abc1234' }),
    task('x2', { status: 'done' }),
  ]),
]);

describe('status bar', () => {
  it.each([
    ['t1', { kind: 'task', dot: 'low', title: 'Plain todo' }, [{ text: 'Backend' }]],
    ['d1', { kind: 'task', dot: 'high', title: 'Task d1' }, [{ text: 'Claude is working on' }, { chip: 'task/d1-x', tone: 'doing' }]],
    ['d2', { kind: 'task', dot: 'low', title: 'Task d2' }, [{ text: 'Backend' }]],
    ['r1', { kind: 'task', dot: 'low', title: 'Task r1' }, [{ text: 'Ready for review' }, { chip: 'task/r1-y', tone: 'review' }]],
    ['x1', { kind: 'task', dot: 'low', title: 'Task x1' }, [{ text: 'Codex' }, { chip: 'abc1234', tone: 'commit' }]],
    ['x2', { kind: 'task', dot: 'low', title: 'Task x2' }, [{ text: 'Backend' }]],
  ])('details the hovered task %s', (id, left, details) => {
    const model = statusBar(board, id, false);
    expect(model.left).toEqual(left);
    expect(model.details).toEqual(details);
  });

  it.each([
    ['some in progress', board, { kind: 'summary', dot: 'active', text: '3 in progress' }, '2/6', false],
    ['nothing in progress', snapshot([list('L', [task('a'), task('b', { status: 'done' })])]), { kind: 'summary', dot: 'idle', text: 'No tasks in progress' }, '1/2', false],
    ['all done', snapshot([list('L', [task('b', { status: 'done' })])]), { kind: 'summary', dot: 'done', text: 'All done' }, '1/1', true],
    ['no tasks', snapshot([]), { kind: 'summary', dot: 'idle', text: 'No tasks in progress' }, '0/0', false],
  ])('summarises the board with %s', (_name, snap, left, counts, allDone) => {
    const model = statusBar(snap, null, false);
    expect(model.left).toEqual(left);
    expect(model.details).toEqual([{ text: counts }]);
    expect(model.allDone).toBe(allDone);
  });

  it('shows only the reconnect hint, runner and branch while disconnected', () => {
    const model = statusBar(board, 'd1', true);
    expect(model.left).toEqual({ kind: 'disconnected' });
    expect(model.details).toEqual([]);
    expect([model.runner, model.branch]).toEqual(['tmux', 'main']);
  });

  it('falls back to the summary when the hovered task is gone', () => {
    expect(statusBar(board, 'gone', false).left.kind).toBe('summary');
  });

  it('names the agent working on a task from the snapshot, else "Someone"', () => {
    const agents = board.agents;
    expect(workingOnText(task('a', { agentLabel: 'Pi' }), agents)).toBe('Pi is working on');
    expect(workingOnText(task('a', { agent: 'codex' }), agents)).toBe('Codex is working on');
    expect(workingOnText(task('a', { agent: 'custom' }), agents)).toBe('custom is working on');
    expect(workingOnText(task('a'), agents)).toBe('Someone is working on');
  });
});
