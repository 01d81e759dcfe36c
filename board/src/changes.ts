// Pure pieces of snapshot application: what changed since the previous
// snapshot, which lists collapse on their own, and reuse of unchanged task
// objects so that cards whose task did not change skip re-rendering.

import type { AnimationKind, Snapshot, Task, TaskList } from './types';
import { statusOf } from './types';

// The previous snapshot's values that change detection compares against.
export interface Known {
  statuses: Map<string, string>;
  titles: Map<string, string>;
  priorities: Map<string, string>;
}

export function knownOf(snapshot: Snapshot): Known {
  const known: Known = { statuses: new Map(), titles: new Map(), priorities: new Map() };
  for (const task of allTasks(snapshot)) {
    known.statuses.set(task.id, statusOf(task));
    known.titles.set(task.id, task.title);
    known.priorities.set(task.id, task.priority ?? '');
  }
  return known;
}

// Animations a snapshot earns against the previous one. The very first
// snapshot (known === null) animates nothing.
export function detectChanges(known: Known | null, snapshot: Snapshot): Map<string, AnimationKind> {
  const animations = new Map<string, AnimationKind>();
  if (!known) return animations;
  for (const task of allTasks(snapshot)) {
    const status = statusOf(task);
    const before = known.statuses.get(task.id);
    if (before === undefined) {
      animations.set(task.id, 'enter');
    } else if (
      before !== status ||
      known.titles.get(task.id) !== task.title ||
      known.priorities.get(task.id) !== (task.priority ?? '')
    ) {
      animations.set(task.id, status === 'done' ? 'done' : 'changed');
    }
  }
  return animations;
}

// Ids present in `shown` and missing from `next`: the tasks that fade out.
export function removedIds(shown: Snapshot, next: Snapshot): string[] {
  const nextIds = new Set(allTasks(next).map((t) => t.id));
  return allTasks(shown)
    .map((t) => t.id)
    .filter((id) => !nextIds.has(id));
}

export interface CollapseMemory {
  // Lists collapsed once because they were all done when first seen.
  autoCollapsed: Set<string>;
  // Lists the user toggled: their state is the user's from then on.
  userToggled: Set<string>;
}

// Collapses, once, every list that is all done (and not empty) the first time
// it is seen so. Returns the new collapsed map, or the same object when
// nothing changed.
export function autoCollapse(
  snapshot: Snapshot,
  collapsed: Readonly<Record<string, boolean>>,
  memory: CollapseMemory,
): Readonly<Record<string, boolean>> {
  let next = collapsed;
  for (const list of snapshot.lists) {
    if (memory.userToggled.has(list.name) || memory.autoCollapsed.has(list.name)) continue;
    if (list.tasks.length > 0 && list.tasks.every((t) => statusOf(t) === 'done')) {
      memory.autoCollapsed.add(list.name);
      if (next === collapsed) next = { ...collapsed };
      (next as Record<string, boolean>)[list.name] = true;
    }
  }
  return next;
}

export function sameTask(a: Task, b: Task): boolean {
  return (
    a.id === b.id &&
    a.title === b.title &&
    a.description === b.description &&
    a.status === b.status &&
    a.list === b.list &&
    a.priority === b.priority &&
    a.branch === b.branch &&
    a.agent === b.agent &&
    a.agentLabel === b.agentLabel &&
    a.commitHash === b.commitHash &&
    sameStrings(a.tags, b.tags)
  );
}

// Returns `next` with every task, list and agent array that equals its
// counterpart in `previous` replaced by the previous object.
export function reuseUnchanged(previous: Snapshot | null, next: Snapshot): Snapshot {
  if (!previous) return next;
  const oldTasks = new Map<string, Task>();
  for (const task of allTasks(previous)) oldTasks.set(task.id, task);
  const oldLists = new Map<string, TaskList>();
  for (const list of previous.lists) oldLists.set(list.name, list);

  const lists = next.lists.map((list) => {
    const tasks = list.tasks.map((task) => {
      const old = oldTasks.get(task.id);
      return old && sameTask(old, task) ? old : task;
    });
    const old = oldLists.get(list.name);
    if (
      old &&
      old.instructions === list.instructions &&
      old.id === list.id &&
      old.tasks.length === tasks.length &&
      old.tasks.every((t, i) => t === tasks[i])
    ) {
      return old;
    }
    return { ...list, tasks };
  });
  const sameAgents =
    previous.agents.length === next.agents.length &&
    previous.agents.every((a, i) => a.id === next.agents[i].id && a.label === next.agents[i].label);
  return { ...next, lists, agents: sameAgents ? previous.agents : next.agents };
}

// Accepts anything that came off the wire and gives a snapshot whose arrays
// are always present, or null when the value is not a snapshot at all.
export function normalizeSnapshot(value: unknown): Snapshot | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const lists = Array.isArray(raw.lists) ? raw.lists : [];
  return {
    ...(raw as Partial<Snapshot>),
    agents: (Array.isArray(raw.agents) ? raw.agents : []).filter(isAgent),
    lists: lists
      .filter((l): l is TaskList => !!l && typeof l === 'object' && typeof l.name === 'string')
      .map((l) => ({ ...l, tasks: (Array.isArray(l.tasks) ? l.tasks : []).filter(isTask) })),
  };
}

export function allTasks(snapshot: Snapshot): Task[] {
  return snapshot.lists.flatMap((l) => l.tasks);
}

export function findTask(snapshot: Snapshot, id: string): { task: Task; list: TaskList } | null {
  for (const list of snapshot.lists) {
    for (const task of list.tasks) if (task.id === id) return { task, list };
  }
  return null;
}

// Returns a new snapshot with one task replaced; untouched lists and tasks
// keep their identity.
export function withTask(snapshot: Snapshot, id: string, change: Partial<Task>): Snapshot {
  return {
    ...snapshot,
    lists: snapshot.lists.map((list) =>
      list.tasks.some((t) => t.id === id)
        ? { ...list, tasks: list.tasks.map((t) => (t.id === id ? { ...t, ...change } : t)) }
        : list,
    ),
  };
}

function isTask(t: unknown): t is Task {
  return !!t && typeof t === 'object' && typeof (t as Task).id === 'string';
}

function isAgent(a: unknown): a is { id: string; label: string } {
  return !!a && typeof a === 'object' && typeof (a as { id: unknown }).id === 'string';
}

function sameStrings(a: string[] | undefined, b: string[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  return x.length === y.length && x.every((v, i) => v === y[i]);
}
