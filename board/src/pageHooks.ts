// The page's interface for software that drives it (automation around the
// board, and the browser tests), set on the page's global object: apply a
// snapshot as if it came on the stream, set a task's status locally, and
// collect dispatch clicks on __agentQueue instead of posting them once the
// driver sets __dispatchViaAPI to anything but true.

import type { BoardController, PageHooks } from './controller';

export interface DrivenPage extends PageHooks {
  __loadTasks?: (snapshot: unknown) => void;
  __setTaskState?: (id: string, status: string) => void;
  __markDone?: (id: string) => void;
}

export function installPageHooks(page: DrivenPage, controller: BoardController): void {
  page.__agentQueue = [];
  page.__dispatchViaAPI = true;
  page.__loadTasks = (snapshot) =>
    typeof snapshot === 'string' ? controller.onSnapshotEvent(snapshot) : controller.loadTasks(snapshot);
  page.__setTaskState = (id, status) => {
    if (status === 'todo' || status === 'doing' || status === 'review' || status === 'done') {
      controller.setTaskState(id, status);
    }
  };
  page.__markDone = (id) => controller.markDone(id);
}
