// One task: status mark, priority bar, title row with tags, id chip and
// expand chevron, the working-on line, the description and, when expanded,
// the action buttons. Cards re-render only when their own props change, so
// a snapshot that touches one task redraws one card. Clicks, keys and hover
// on the title row are handled once for the whole board (boardEvents.ts); the
// markup here carries the data those handlers read.

import { Component } from 'preact';
import type { Animation, BoardController } from '../controller';
import { workingOnText } from '../describe';
import type { Agent, PendingAction, Status, Task } from '../types';
import { statusOf } from '../types';
import { Description } from './Description';
import { Play, ThumbsUp } from './icons';

export const AGENT_DISABLED_TITLE =
  'Actions disabled — run /orvane-start in a chat (Claude Code / Open Code / Pi; $orvane-start in Codex) to enable click-to-dispatch';
export const ACTION_DISABLED_TITLE = 'Actions disabled — run /orvane-start in a chat to enable click-to-dispatch';

const CONFIRM_MS = 3000;

export interface TaskCardProps {
  task: Task;
  agents: readonly Agent[];
  expanded: boolean;
  animation: Animation | undefined;
  exiting: boolean;
  pending: PendingAction | undefined;
  copied: boolean;
  canDispatch: boolean;
  connected: boolean;
  controller: BoardController;
}

interface TaskCardState {
  confirmDiscard: boolean;
}

// Whether a card has anything to show when expanded.
export function isExpandable(task: Task, agents: readonly Agent[], connected: boolean): boolean {
  if (task.description) return true;
  if (!connected) return false;
  const status = statusOf(task);
  return status === 'doing' || status === 'review' || (status === 'todo' && agents.length > 0);
}

export class TaskCard extends Component<TaskCardProps, TaskCardState> {
  state: TaskCardState = { confirmDiscard: false };
  private confirmTimer: unknown = null;

  shouldComponentUpdate(next: TaskCardProps, nextState: TaskCardState): boolean {
    const p = this.props;
    return (
      next.task !== p.task ||
      next.agents !== p.agents ||
      next.expanded !== p.expanded ||
      next.animation !== p.animation ||
      next.exiting !== p.exiting ||
      next.pending !== p.pending ||
      next.copied !== p.copied ||
      next.canDispatch !== p.canDispatch ||
      next.connected !== p.connected ||
      nextState.confirmDiscard !== this.state.confirmDiscard
    );
  }

  componentWillUnmount(): void {
    this.stopConfirmTimer();
  }

  private stopConfirmTimer(): void {
    if (this.confirmTimer !== null) this.props.controller.timers.clearTimeout(this.confirmTimer);
    this.confirmTimer = null;
  }

  private onDiscard = () => {
    if (!this.state.confirmDiscard) {
      this.setState({ confirmDiscard: true });
      this.confirmTimer = this.props.controller.timers.setTimeout(() => {
        this.confirmTimer = null;
        this.setState({ confirmDiscard: false });
      }, CONFIRM_MS);
      return;
    }
    this.stopConfirmTimer();
    this.setState({ confirmDiscard: false });
    void this.props.controller.discard(this.props.task.id);
  };

  render() {
    const { task, agents, expanded, animation, exiting, pending, copied, connected } = this.props;
    const status = statusOf(task);
    let cls = `card status-${status} prio-${task.priority ?? 'none'}`;
    if (animation) cls += ` anim-${animation.kind}-${animation.seq % 2}`;
    const expandable = isExpandable(task, agents, connected);
    const tags = task.tags ?? [];

    return (
      <div class={exiting ? 'card-slot exiting' : 'card-slot'}>
        <div class={cls} data-task-id={task.id} data-status={status}>
          <div
            class="row"
            role="button"
            tabIndex={0}
            aria-expanded={expandable ? expanded : undefined}
            data-expandable={expandable ? '' : undefined}
          >
            <span class="mark" />
            <span class="title">{task.title}</span>
            {/* A tag may be written twice: keys by position stay distinct. */}
            {tags.map((tag, i) => (
              <span class="tag" key={i}>
                {tag}
              </span>
            ))}
            <button type="button" class={copied ? 'id-chip copied' : 'id-chip'} title="Copy ID">
              {copied ? 'Copied' : task.id}
            </button>
            <span class={expanded ? 'expand open' : 'expand'} hidden={!expandable} />
          </div>
          {(status === 'doing' || status === 'review') && (
            <div class="meta">
              <span>{status === 'review' ? 'Ready for review' : workingOnText(task, agents)}</span>
              {task.branch && <span class={`branch-chip tone-${status}`}>{task.branch}</span>}
            </div>
          )}
          {task.description && <Description source={task.description} expanded={expanded} />}
          {expanded && connected && this.renderActions(status, pending)}
        </div>
      </div>
    );
  }

  private renderActions(status: Status, pending: PendingAction | undefined) {
    const { task, agents, canDispatch, controller } = this.props;
    if (status === 'done' || (status === 'todo' && agents.length === 0)) return null;
    const busy = pending !== undefined;
    return (
      <div class="actions">
        {status === 'todo' &&
          agents.map((agent) => (
            <button
              type="button"
              class="btn btn-agent"
              key={agent.id}
              data-agent-id={agent.id}
              disabled={!canDispatch}
              title={canDispatch ? `Dispatch to ${agent.label}` : AGENT_DISABLED_TITLE}
              onClick={() => void controller.dispatch(task.id, agent.id)}
            >
              <Play /> {agent.label}
            </button>
          ))}
        {(status === 'doing' || status === 'review') && (
          <button
            type="button"
            class={this.state.confirmDiscard ? 'btn btn-discard confirm' : 'btn btn-discard'}
            disabled={!canDispatch || busy}
            title={
              !canDispatch
                ? ACTION_DISABLED_TITLE
                : this.state.confirmDiscard
                  ? 'Click again to confirm — deletes worktree and branch'
                  : 'Discard task and delete worktree'
            }
            onClick={this.onDiscard}
          >
            {pending === 'discard' ? 'Discarding...' : this.state.confirmDiscard ? 'Click again to confirm' : 'Discard'}
          </button>
        )}
        {status === 'review' && (
          <button
            type="button"
            class="btn btn-approve"
            disabled={!canDispatch || busy}
            title={canDispatch ? 'Approve and merge into the current branch' : ACTION_DISABLED_TITLE}
            onClick={() => void controller.approve(task.id)}
          >
            <ThumbsUp /> {pending === 'approve' ? 'Approving...' : 'Approve'}
          </button>
        )}
      </div>
    );
  }
}
