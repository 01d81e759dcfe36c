// The page's state and everything that changes it: snapshots and named
// events from the stream, clicks, the error banner and the timers behind the
// animations. Components only read `state` and call these methods, so the
// whole behaviour is testable without a browser. Time and the network are
// injected.

import {
  autoCollapse,
  detectChanges,
  findTask,
  knownOf,
  normalizeSnapshot,
  removedIds,
  reuseUnchanged,
  withTask,
  type CollapseMemory,
  type Known,
} from './changes';
import type {
  ActionErrorEvent,
  AnimationKind,
  NotifyStuckEvent,
  PendingAction,
  Snapshot,
  Status,
} from './types';
import { statusOf } from './types';

// A card's current animation. `seq` grows with every new animation so that a
// card animated twice in a row restarts its animation.
export interface Animation {
  kind: AnimationKind;
  seq: number;
}

export interface BoardState {
  board: Snapshot | null;
  hovered: string | null;
  expanded: Readonly<Record<string, boolean>>;
  collapsed: Readonly<Record<string, boolean>>;
  disconnected: boolean;
  animations: Readonly<Record<string, Animation>>;
  exiting: ReadonlySet<string>;
  pending: Readonly<Record<string, PendingAction>>;
  error: string | null;
  // The task whose id was just copied, shown as "Copied" for a moment.
  copied: string | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// Where dispatch clicks go when software driving the page asks for them.
export interface PageHooks {
  __agentQueue?: unknown[];
  __dispatchViaAPI?: boolean;
}

export interface ControllerDeps {
  apiBase: string;
  fetch?: (url: string, init: RequestInit) => Promise<Response>;
  timers?: Timers;
  hooks?: PageHooks;
  log?: (message: string, detail: unknown) => void;
}

// How long the old board stays on screen while removed tasks fade out.
export const EXIT_HOLD_MS = 1900;
// How long enter/changed/done animation marks stay after a snapshot is shown.
export const ANIMATION_CLEAR_MS = 2100;
export const BANNER_MS = 6000;
export const COPIED_MS = 1200;

const ACTION_NAMES: Record<string, string> = {
  dispatch: 'Dispatch',
  approve: 'Approve',
  discard: 'Discard',
};

export class BoardController {
  state: BoardState = {
    board: null,
    hovered: null,
    expanded: {},
    collapsed: {},
    disconnected: false,
    animations: {},
    exiting: new Set(),
    pending: {},
    error: null,
    copied: null,
  };

  private readonly listeners = new Set<(state: BoardState) => void>();
  private readonly fetchFn: (url: string, init: RequestInit) => Promise<Response>;
  // Shared with the components, so one injected clock drives every delay.
  readonly timers: Timers;
  private readonly hooks: PageHooks;
  private readonly log: (message: string, detail: unknown) => void;
  private known: Known | null = null;
  private readonly collapseMemory: CollapseMemory = { autoCollapsed: new Set(), userToggled: new Set() };
  private animationSeq = 0;
  // A snapshot waiting for removed tasks to fade out, with the animations it
  // earned on arrival.
  private held: { snapshot: Snapshot; animations: Map<string, AnimationKind> } | null = null;
  private holdTimer: unknown = null;
  private animationTimer: unknown = null;
  private bannerTimer: unknown = null;
  private copiedTimer: unknown = null;

  constructor(private readonly deps: ControllerDeps) {
    this.fetchFn = deps.fetch ?? ((url, init) => fetch(url, init));
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
    this.hooks = deps.hooks ?? {};
    this.log = deps.log ?? ((message, detail) => console.error(message, detail));
  }

  subscribe(listener: (state: BoardState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // ---- the event stream ----

  // An unnamed stream event: its data is a whole snapshot.
  onSnapshotEvent(data: string): void {
    this.connected();
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch (err) {
      this.log('SSE parse error:', err);
      return;
    }
    this.applySnapshot(parsed);
  }

  onActionErrorEvent(data: string): void {
    this.connected();
    let event: ActionErrorEvent;
    try {
      event = parseObject(data);
    } catch (err) {
      this.log('action-error parse failure:', err);
      return;
    }
    const name = event.kind === 'dispatch' ? 'Dispatch' : event.kind === 'approve' ? 'Approve' : 'Discard';
    this.showError(`${name} failed: ${event.error ?? ''}`);
    if (event.kind === 'dispatch' && typeof event.taskId === 'string') this.rollBack(event.taskId);
  }

  onNotifyStuckEvent(data: string): void {
    this.connected();
    let event: NotifyStuckEvent;
    try {
      event = parseObject(data);
    } catch (err) {
      this.log('notify-stuck parse failure:', err);
      return;
    }
    this.showError(
      `Task ${event.taskId ?? ''} is ready for review but the orchestrator pane is unreachable — run ${event.message ?? ''} manually.`,
    );
  }

  // The stream failed; the browser reconnects by itself and the next event
  // clears the flag.
  onStreamError(): void {
    if (!this.state.disconnected) this.set({ disconnected: true });
  }

  // Applies an already decoded snapshot as if it had arrived on the stream.
  loadTasks(value: unknown): void {
    this.connected();
    this.applySnapshot(value);
  }

  private applySnapshot(value: unknown): void {
    const snapshot = normalizeSnapshot(value);
    if (!snapshot) {
      this.log('SSE parse error:', new Error('not a board snapshot'));
      return;
    }
    const collapsed = autoCollapse(snapshot, this.state.collapsed, this.collapseMemory);
    if (collapsed !== this.state.collapsed) this.set({ collapsed });

    const animations = detectChanges(this.known, snapshot);
    this.known = knownOf(snapshot);

    const shown = this.state.board;
    if (this.held) {
      // A newer snapshot replaces the one waiting; what fades is measured
      // against the board still on screen.
      for (const [id, kind] of animations) this.held.animations.set(id, kind);
      this.held.snapshot = snapshot;
      this.holdFor(shown as Snapshot, snapshot);
      return;
    }
    if (shown && removedIds(shown, snapshot).length > 0) {
      this.held = { snapshot, animations };
      this.holdFor(shown, snapshot);
      return;
    }
    this.show(snapshot, animations);
  }

  // ---- clicks ----

  async dispatch(taskId: string, agentId: string): Promise<void> {
    const board = this.state.board;
    if (!board) return;
    const found = findTask(board, taskId);
    if (!found || statusOf(found.task) !== 'todo') return;
    if (!board.agents.some((a) => a.id === agentId)) return;

    this.setTaskState(taskId, 'doing');
    const body = { taskId, agentId };
    if (this.hooks.__dispatchViaAPI !== true) {
      (this.hooks.__agentQueue ??= []).push(body);
      return;
    }
    try {
      const response = await this.post('dispatch', body);
      if (!response.ok) {
        const reply = await readReply(response);
        const reason = nonEmpty(reply.error) ?? `HTTP ${response.status}`;
        this.showError(`Dispatch failed: ${reason}`);
        this.rollBack(taskId);
      }
    } catch (err) {
      this.showError(`Dispatch failed: ${errorText(err)}`);
      this.rollBack(taskId);
    }
  }

  approve(taskId: string): Promise<void> {
    return this.act('approve', taskId);
  }

  discard(taskId: string): Promise<void> {
    return this.act('discard', taskId);
  }

  // ---- local view state ----

  setTaskState(taskId: string, status: Status): void {
    const board = this.state.board;
    if (!board || !findTask(board, taskId)) return;
    this.set({ board: withTask(board, taskId, { status }) });
  }

  markDone(taskId: string): void {
    this.setTaskState(taskId, 'done');
  }

  toggleExpanded(taskId: string): void {
    this.set({ expanded: { ...this.state.expanded, [taskId]: !this.state.expanded[taskId] } });
  }

  toggleCollapsed(listName: string): void {
    this.collapseMemory.userToggled.add(listName);
    this.set({ collapsed: { ...this.state.collapsed, [listName]: !this.state.collapsed[listName] } });
  }

  hover(taskId: string | null): void {
    if (this.state.hovered !== taskId) this.set({ hovered: taskId });
  }

  markCopied(taskId: string): void {
    if (this.copiedTimer !== null) this.timers.clearTimeout(this.copiedTimer);
    this.copiedTimer = this.timers.setTimeout(() => {
      this.copiedTimer = null;
      this.set({ copied: null });
    }, COPIED_MS);
    this.set({ copied: taskId });
  }

  showError(text: string): void {
    if (this.bannerTimer !== null) this.timers.clearTimeout(this.bannerTimer);
    this.bannerTimer = this.timers.setTimeout(() => {
      this.bannerTimer = null;
      this.set({ error: null });
    }, BANNER_MS);
    this.set({ error: text });
  }

  dismissError(): void {
    if (this.bannerTimer !== null) this.timers.clearTimeout(this.bannerTimer);
    this.bannerTimer = null;
    if (this.state.error !== null) this.set({ error: null });
  }

  // ---- internals ----

  private async act(kind: PendingAction, taskId: string): Promise<void> {
    if (this.state.pending[taskId]) return;
    this.set({ pending: { ...this.state.pending, [taskId]: kind } });
    const name = ACTION_NAMES[kind];
    try {
      const reply = await readReply(await this.post(kind, { taskId }));
      if (reply.ok !== true) this.showError(`${name} failed: ${nonEmpty(reply.error) ?? 'unknown error'}`);
    } catch (err) {
      this.showError(`${name} failed: ${errorText(err)}`);
    } finally {
      const pending = { ...this.state.pending };
      delete pending[taskId];
      this.set({ pending });
    }
  }

  private post(endpoint: string, body: unknown): Promise<Response> {
    return this.fetchFn(`${this.deps.apiBase}/${endpoint}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  }

  // Undoes an optimistic "doing" after a failed dispatch. A task the board
  // meanwhile shows in another state is left alone.
  private rollBack(taskId: string): void {
    const board = this.state.board;
    const found = board && findTask(board, taskId);
    if (found && statusOf(found.task) === 'doing') this.setTaskState(taskId, 'todo');
  }

  // Starts or keeps the hold of the board on screen while the tasks missing
  // from `next` fade out; a task that newly starts fading restarts the hold
  // so that it gets the whole fade.
  private holdFor(shown: Snapshot, next: Snapshot): void {
    const gone = removedIds(shown, next);
    if (gone.length === 0) {
      this.finishHold();
      return;
    }
    const grew = gone.some((id) => !this.state.exiting.has(id));
    if (grew || this.holdTimer === null) {
      if (this.holdTimer !== null) this.timers.clearTimeout(this.holdTimer);
      this.holdTimer = this.timers.setTimeout(() => this.finishHold(), EXIT_HOLD_MS);
    }
    this.set({ exiting: new Set(gone) });
  }

  private finishHold(): void {
    if (this.holdTimer !== null) this.timers.clearTimeout(this.holdTimer);
    this.holdTimer = null;
    const held = this.held;
    this.held = null;
    if (held) this.show(held.snapshot, held.animations);
  }

  private show(snapshot: Snapshot, earned: Map<string, AnimationKind>): void {
    const patch: Partial<BoardState> = {
      board: reuseUnchanged(this.state.board, snapshot),
      exiting: this.state.exiting.size > 0 ? new Set() : this.state.exiting,
    };
    if (earned.size > 0) {
      const animations = { ...this.state.animations };
      for (const [id, kind] of earned) animations[id] = { kind, seq: ++this.animationSeq };
      patch.animations = animations;
      if (this.animationTimer !== null) this.timers.clearTimeout(this.animationTimer);
      this.animationTimer = this.timers.setTimeout(() => {
        this.animationTimer = null;
        this.set({ animations: {} });
      }, ANIMATION_CLEAR_MS);
    }
    this.set(patch);
  }

  private connected(): void {
    if (this.state.disconnected) this.set({ disconnected: false });
  }

  private set(patch: Partial<BoardState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener(this.state);
  }
}

function parseObject(data: string): Record<string, string | undefined> {
  const value: unknown = JSON.parse(data);
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new SyntaxError('not a JSON object');
  return value as Record<string, string | undefined>;
}

async function readReply(response: Response): Promise<{ ok?: unknown; error?: unknown }> {
  try {
    const value: unknown = await response.json();
    return value && typeof value === 'object' ? (value as { ok?: unknown; error?: unknown }) : {};
  } catch {
    return {};
  }
}

function nonEmpty(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
