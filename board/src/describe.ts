// Texts the page derives from the board: counts, the working-on line and
// what the status bar shows. Pure, so the rules are tested without a DOM.

import { findTask } from './changes';
import type { Agent, Snapshot, Task } from './types';
import { statusOf } from './types';

export interface Counts {
  done: number;
  total: number;
  // doing and review
  active: number;
}

export function countTasks(board: Snapshot | null): Counts {
  const counts: Counts = { done: 0, total: 0, active: 0 };
  for (const list of board?.lists ?? []) {
    for (const task of list.tasks) {
      const status = statusOf(task);
      counts.total++;
      if (status === 'done') counts.done++;
      else if (status === 'doing' || status === 'review') counts.active++;
    }
  }
  return counts;
}

// The agent's display name: the task's own label, else the label of the
// agent it was dispatched to, else the agent id; null when nothing says.
export function agentName(task: Task, agents: readonly Agent[]): string | null {
  if (task.agentLabel) return task.agentLabel;
  if (!task.agent) return null;
  return agents.find((a) => a.id === task.agent)?.label || task.agent;
}

export function workingOnText(task: Task, agents: readonly Agent[]): string {
  return `${agentName(task, agents) ?? 'Someone'} is working on`;
}

export type Tone = 'doing' | 'review' | 'commit';

export type StatusItem = { text: string } | { chip: string; tone: Tone };

export type StatusLeft =
  | { kind: 'disconnected' }
  | { kind: 'task'; dot: 'high' | 'medium' | 'low'; title: string }
  | { kind: 'summary'; dot: 'done' | 'active' | 'idle'; text: string };

export interface StatusBarModel {
  disconnected: boolean;
  left: StatusLeft;
  // Details of the hovered task, or the done/total counts.
  details: StatusItem[];
  allDone: boolean;
  runner: string | null;
  branch: string | null;
}

export function statusBar(board: Snapshot | null, hovered: string | null, disconnected: boolean): StatusBarModel {
  const counts = countTasks(board);
  const allDone = counts.total > 0 && counts.done === counts.total;
  const model: StatusBarModel = {
    disconnected,
    left: { kind: 'disconnected' },
    details: [],
    allDone,
    runner: board?.runner || null,
    branch: board?.branch || null,
  };
  if (disconnected) return model;

  const found = board && hovered !== null ? findTask(board, hovered) : null;
  if (found && board) {
    const { task, list } = found;
    model.left = { kind: 'task', dot: task.priority ?? 'low', title: task.title };
    model.details = hoverDetails(task, list.name, board.agents);
    return model;
  }

  model.details = [{ text: `${counts.done}/${counts.total}` }];
  if (allDone) model.left = { kind: 'summary', dot: 'done', text: 'All done' };
  else if (counts.active > 0) model.left = { kind: 'summary', dot: 'active', text: `${counts.active} in progress` };
  else model.left = { kind: 'summary', dot: 'idle', text: 'No tasks in progress' };
  return model;
}

function hoverDetails(task: Task, listName: string, agents: readonly Agent[]): StatusItem[] {
  const items: StatusItem[] = [];
  const status = statusOf(task);
  if (status === 'doing' || status === 'review') {
    const name = agentName(task, agents);
    if (status === 'review') items.push({ text: 'Ready for review' });
    else if (name) items.push({ text: `${name} is working on` });
    if (task.branch) items.push({ chip: task.branch, tone: status });
  } else if (status === 'done') {
    const name = agentName(task, agents);
    if (name) items.push({ text: name });
    if (task.commitHash) items.push({ chip: task.commitHash, tone: 'commit' });
  }
  return items.length > 0 ? items : [{ text: listName }];
}
