// The board's wire format as the daemon sends it on the event stream and
// from GET /api/<slug>/tasks. Fields the page does not read are left out;
// every field is optional on the way in because the page must survive an
// older or newer daemon. The daemon's own samples (tests/wire/) are checked
// against these types by test/wire.test.ts.

export type Status = 'todo' | 'doing' | 'review' | 'done';
export type Priority = 'high' | 'medium' | 'low';

export interface Task {
  id: string;
  title: string;
  description?: string;
  status?: Status;
  list?: string;
  priority?: Priority;
  tags?: string[];
  branch?: string;
  agent?: string;
  agentLabel?: string;
  commitHash?: string;
}

export interface TaskList {
  id?: string;
  name: string;
  instructions?: string;
  tasks: Task[];
}

export interface Agent {
  id: string;
  label: string;
}

export interface Snapshot {
  lists: TaskList[];
  agents: Agent[];
  filename?: string;
  runner?: string;
  branch?: string;
  canDispatch?: boolean;
}

// Payload of the "action-error" stream event.
export interface ActionErrorEvent {
  taskId?: string;
  kind?: string;
  error?: string;
}

// Payload of the "notify-stuck" stream event: the queued action that could
// not be typed into the chat.
export interface NotifyStuckEvent {
  taskId?: string;
  message?: string;
}

export type AnimationKind = 'enter' | 'changed' | 'done';
export type PendingAction = 'approve' | 'discard';
export type Theme = 'light' | 'dark';

export function statusOf(task: Task): Status {
  return task.status ?? 'todo';
}
