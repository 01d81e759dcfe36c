// Entry point: find the project from the URL, open the event stream, expose
// the page hooks and render.

import { render } from 'preact';
import { apiBase, displaySlug } from './api';
import { App } from './components/App';
import { BoardController, type PageHooks } from './controller';
import { connectStream } from './stream';
import { ThemeController } from './theme';
import './styles.css';

// Hooks for software that drives the page (tests, automation).
interface BoardWindow extends PageHooks {
  __loadTasks?: (snapshot: unknown) => void;
  __setTaskState?: (id: string, status: string) => void;
  __markDone?: (id: string) => void;
}

const page = window as unknown as Window & BoardWindow;
const base = apiBase(location.pathname);
const controller = new BoardController({ apiBase: base, hooks: page });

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

let storage: Storage | null = null;
try {
  storage = window.localStorage;
} catch {
  // Local storage disabled: the theme still follows the preference.
}
const theme = new ThemeController({
  storage,
  matchMedia: typeof window.matchMedia === 'function' ? (q) => window.matchMedia(q) : null,
  root: document.documentElement,
});

connectStream(`${base}/events`, controller);

render(<App controller={controller} theme={theme} slug={displaySlug(location.pathname)} />, document.getElementById('root')!);
