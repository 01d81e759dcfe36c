// The daemon's messages as the C++ side pins them: the samples in
// tests/wire/ are decoded and encoded again byte for byte by
// src/net/wire_golden_test.cpp. Here every field the page's types declare is
// looked up in a sample with the JavaScript type the page expects, so a field
// renamed or retyped on either side fails a test instead of a board.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { BoardController } from '../src/controller';
import { connectStream, type StreamSource } from '../src/stream';
import type {
  ActionErrorEvent,
  Agent,
  NotifyStuckEvent,
  Priority,
  Snapshot,
  Status,
  Task,
  TaskList,
} from '../src/types';

// 'page': a field the page sets itself, which the daemon never sends.
type Kind = 'string' | 'number' | 'boolean' | 'array' | 'page';

// Each table names every field of its type and no other: the type check of
// the build (tsc over test/) refuses a table that misses one.
const snapshotFields: Record<keyof Snapshot, Kind> = {
  lists: 'array',
  agents: 'array',
  filename: 'string',
  runner: 'string',
  branch: 'string',
  canDispatch: 'boolean',
};
const listFields: Record<keyof TaskList, Kind> = {
  id: 'string',
  name: 'string',
  instructions: 'string',
  tasks: 'array',
};
const taskFields: Record<keyof Task, Kind> = {
  id: 'string',
  title: 'string',
  description: 'string',
  status: 'string',
  list: 'string',
  priority: 'string',
  tags: 'array',
  branch: 'string',
  agent: 'string',
  agentLabel: 'page',
  commitHash: 'string',
};
const agentFields: Record<keyof Agent, Kind> = { id: 'string', label: 'string' };
const actionErrorFields: Record<keyof ActionErrorEvent, Kind> = {
  taskId: 'string',
  kind: 'string',
  error: 'string',
};
const notifyStuckFields: Record<keyof NotifyStuckEvent, Kind> = {
  taskId: 'string',
  message: 'string',
};
const statuses: Record<Status, true> = { todo: true, doing: true, review: true, done: true };
const priorities: Record<Priority, true> = { high: true, medium: true, low: true };

type Sample = Record<string, unknown>;

function sample(name: string): unknown {
  return JSON.parse(readFileSync(new URL(`../../tests/wire/${name}`, import.meta.url), 'utf8'));
}

function check(value: unknown, fields: Record<string, Kind>, where: string): Sample {
  expect(typeof value, where).toBe('object');
  const object = value as Sample;
  for (const [key, kind] of Object.entries(fields)) {
    if (kind === 'page') {
      expect(object, `${where}.${key}`).not.toHaveProperty(key);
      continue;
    }
    expect(object, `${where}.${key}`).toHaveProperty(key);
    const got = object[key];
    expect(Array.isArray(got) ? 'array' : typeof got, `${where}.${key}`).toBe(kind);
  }
  return object;
}

describe('the daemon messages the page reads', () => {
  it('finds every field of the snapshot, its lists, tasks and agents', () => {
    const snapshot = check(sample('snapshot.json'), snapshotFields, 'snapshot');
    const lists = snapshot.lists as unknown[];
    // The sample's first list, first task and agent carry every optional field.
    const list = check(lists[0], listFields, 'list');
    const task = check((list.tasks as unknown[])[0], taskFields, 'task');
    expect(Object.keys(statuses)).toContain(task.status);
    expect(Object.keys(priorities)).toContain(task.priority);
    check((snapshot.agents as unknown[])[0], agentFields, 'agent');
  });

  it('finds every field of the stream events', () => {
    check(sample('action_error.json'), actionErrorFields, 'action-error');
    // A stuck notice is the queued review action itself.
    const notify = (sample('actions.json') as Sample[]).find((a) => a.kind === 'notify');
    check(notify, notifyStuckFields, 'notify-stuck');
  });

  it('listens to the stream events by the names the daemon sends them under', () => {
    const named: string[] = [];
    const source: StreamSource = {
      readyState: 1,
      onmessage: null,
      onerror: null,
      addEventListener: (type) => named.push(type),
      close: () => {},
    };
    connectStream('/api/p/events', new BoardController({ apiBase: '/api/p', log: () => {} }), () => source);
    expect(named.sort()).toEqual(Object.values(sample('events.json') as Sample).sort());
  });
});
