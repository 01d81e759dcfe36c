// Entry point: find the project from the URL, open the event stream, expose
// the page's hooks (pageHooks.ts) and render.

import { render } from 'preact';
import { apiBase, displaySlug } from './api';
import { App } from './components/App';
import { BoardController } from './controller';
import { type DrivenPage, installPageHooks } from './pageHooks';
import { connectStream } from './stream';
import { ThemeController } from './theme';
import './styles.css';

const page = window as unknown as Window & DrivenPage;
const base = apiBase(location.pathname);
const controller = new BoardController({ apiBase: base, hooks: page });
installPageHooks(page, controller);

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
