// The bar fixed at the bottom: the hovered task's details or the board's
// progress, then the runner, branch and connection dot.

import { statusBar, type StatusItem } from '../describe';
import type { Snapshot } from '../types';

interface StatusBarProps {
  board: Snapshot | null;
  hovered: string | null;
  disconnected: boolean;
}

export function StatusBar({ board, hovered, disconnected }: StatusBarProps) {
  const model = statusBar(board, hovered, disconnected);
  const left = model.left;
  return (
    <footer class={disconnected ? 'statusbar disconnected' : 'statusbar'}>
      <div class="sb-left">
        {left.kind === 'disconnected' && (
          <span>
            disconnected — run <b>/orvane-start</b> in your chat to reconnect
          </span>
        )}
        {left.kind === 'task' && (
          <>
            <span class={`dot prio-dot-${left.dot}`} />
            <span class="sb-title">{left.title}</span>
          </>
        )}
        {left.kind === 'summary' && (
          <>
            <span class={`dot summary-dot-${left.dot}`} />
            <span>{left.text}</span>
          </>
        )}
      </div>
      <div class="sb-right">
        {!disconnected &&
          model.details.map((item, i) => <Item key={i} item={item} green={model.allDone && left.kind === 'summary'} />)}
        {model.runner && <span class="sb-runner">{model.runner}</span>}
        {model.runner && model.branch && <span class="sb-sep">·</span>}
        {model.branch && <span class="sb-branch">{model.branch}</span>}
        <span
          class={disconnected ? 'dot conn-dot off' : 'dot conn-dot on'}
          title={disconnected ? 'Disconnected' : 'Connected'}
        />
      </div>
    </footer>
  );
}

function Item({ item, green }: { item: StatusItem; green: boolean }) {
  if ('chip' in item) return <span class={`branch-chip tone-${item.tone}`}>{item.chip}</span>;
  return <span class={green ? 'sb-text all-done' : 'sb-text'}>{item.text}</span>;
}
