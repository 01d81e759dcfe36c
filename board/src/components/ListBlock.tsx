// One backlog list: a collapsible header with its done count and the
// list's agent instructions on hover, then its task cards.

import type { BoardController, BoardState } from '../controller';
import type { TaskList } from '../types';
import { statusOf } from '../types';
import { Info } from './icons';
import { TaskCard } from './TaskCard';

interface ListBlockProps {
  list: TaskList;
  state: BoardState;
  canDispatch: boolean;
  controller: BoardController;
}

export function ListBlock({ list, state, canDispatch, controller }: ListBlockProps) {
  const collapsed = state.collapsed[list.name] === true;
  const done = list.tasks.filter((t) => statusOf(t) === 'done').length;
  const agents = state.board?.agents ?? [];
  const connected = !state.disconnected;
  const toggle = () => controller.toggleCollapsed(list.name);

  return (
    <section class={collapsed ? 'list collapsed' : 'list'} data-list={list.name}>
      <div
        class="list-header"
        role="button"
        tabIndex={0}
        aria-expanded={!collapsed}
        onClick={toggle}
        onKeyDown={(event) => {
          if (event.target === event.currentTarget && (event.key === 'Enter' || event.key === ' ')) {
            event.preventDefault();
            toggle();
          }
        }}
      >
        <span class="chevron" />
        <span class="list-name">{list.name}</span>
        <span class="list-count">
          {done}/{list.tasks.length}
        </span>
        {list.instructions && (
          <span class="list-info" onClick={(event) => event.stopPropagation()}>
            <Info />
            <span class="tooltip" role="tooltip">
              {list.instructions}
            </span>
          </span>
        )}
      </div>
      <div class="list-body">
        <div class="list-inner">
          {list.tasks.map((task) => (
            <TaskCard
              key={task.id}
              task={task}
              agents={agents}
              expanded={state.expanded[task.id] === true}
              animation={state.animations[task.id]}
              exiting={state.exiting.has(task.id)}
              pending={state.pending[task.id]}
              copied={state.copied === task.id}
              canDispatch={canDispatch}
              connected={connected}
              controller={controller}
            />
          ))}
        </div>
      </div>
    </section>
  );
}
