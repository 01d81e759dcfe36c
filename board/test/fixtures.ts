// Small snapshots for the unit tests.

import type { Snapshot, Task, TaskList } from '../src/types';

export function task(id: string, fields: Partial<Task> = {}): Task {
  return { id, title: `Task ${id}`, description: '', status: 'todo', priority: 'low', tags: [], ...fields };
}

export function list(name: string, tasks: Task[], fields: Partial<TaskList> = {}): TaskList {
  return { name, tasks: tasks.map((t) => ({ ...t, list: name })), ...fields };
}

export function snapshot(lists: TaskList[], fields: Partial<Snapshot> = {}): Snapshot {
  return {
    lists,
    agents: [
      { id: 'claude', label: 'Claude' },
      { id: 'codex', label: 'Codex' },
    ],
    filename: 'TODO.md',
    runner: 'tmux',
    branch: 'main',
    canDispatch: true,
    ...fields,
  };
}

// A JSON reply as the daemon writes it.
export function reply(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}
