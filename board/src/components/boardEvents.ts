// Clicks, keys and hover of every task card, handled once at the board's
// root instead of by a thousand listeners: the cards' markup says which task
// (data-task-id) and whether its row expands (data-expandable).

import type { BoardController } from '../controller';

export interface BoardEvents {
  onClick: (event: MouseEvent) => void;
  onKeyDown: (event: KeyboardEvent) => void;
  onMouseOver: (event: MouseEvent) => void;
  onMouseLeave: () => void;
}

function taskIdOf(element: Element | null): string | null {
  return (element?.closest('[data-task-id]') as HTMLElement | null)?.dataset.taskId ?? null;
}

export function boardEvents(controller: BoardController): BoardEvents {
  return {
    onClick(event) {
      const target = event.target as Element;
      const chip = target.closest('.id-chip');
      if (chip) {
        const id = taskIdOf(chip);
        if (id) void copyText(id).then((ok) => ok && controller.markCopied(id));
        return;
      }
      if (target.closest('button, a')) return;
      const row = target.closest('.row');
      const id = taskIdOf(row);
      if (row?.hasAttribute('data-expandable') && id) controller.toggleExpanded(id);
    },
    onKeyDown(event) {
      const target = event.target as Element;
      if (!target.classList?.contains('row') || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      const id = taskIdOf(target);
      if (target.hasAttribute('data-expandable') && id) controller.toggleExpanded(id);
    },
    onMouseOver(event) {
      controller.hover(taskIdOf(event.target as Element));
    },
    onMouseLeave() {
      controller.hover(null);
    },
  };
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Clipboard API refused (no focus or permission): fall back to a
    // selection copy.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
