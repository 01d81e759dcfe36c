// The page, top to bottom: header, progress, banners, lists, status bar.

import { useEffect, useMemo, useState } from 'preact/hooks';
import type { BoardController, BoardState } from '../controller';
import { allTasks } from '../changes';
import { countTasks } from '../describe';
import { scheduleDescriptions } from '../markdown';
import type { ThemeController } from '../theme';
import { Moon, Sun } from './icons';
import { boardEvents } from './boardEvents';
import { ListBlock } from './ListBlock';
import { StatusBar } from './StatusBar';

export const DISPATCH_DISABLED_TEXT =
  'Actions disabled — open this project in a chat (Claude Code / Open Code / Pi / Codex) and run /orvane-start ($orvane-start in Codex) to enable click-to-dispatch.';

interface AppProps {
  controller: BoardController;
  theme: ThemeController;
  slug: string;
}

export function App({ controller, theme, slug }: AppProps) {
  const [state, setState] = useState<BoardState>(controller.state);
  const [currentTheme, setTheme] = useState(theme.theme);
  // Effects run after the first paint: whatever changed before then (a
  // snapshot can arrive that fast) is picked up when subscribing.
  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    setState(controller.state);
    return unsubscribe;
  }, [controller]);
  useEffect(() => {
    const unsubscribe = theme.subscribe(setTheme);
    setTheme(theme.theme);
    return unsubscribe;
  }, [theme]);
  const events = useMemo(() => boardEvents(controller), [controller]);

  const board = state.board;
  // Descriptions of the first screenful now, the rest right after.
  useMemo(() => board && scheduleDescriptions(allTasks(board).map((t) => t.description ?? '')), [board]);
  const canDispatch = board?.canDispatch !== false;
  const counts = countTasks(board);
  const filename = board?.filename || 'TODO.md';
  const fill = counts.total > 0 ? (counts.done / counts.total) * 100 : 0;

  return (
    <div class="app">
      <header class="header">
        <h1 class="heading">
          {slug !== '' && (
            <>
              <span class="sep">/</span>
              <span class="slug">{slug}</span>
              <span class="sep">/</span>
            </>
          )}
          <span class="filename">{filename}</span>
        </h1>
        <button type="button" class="theme-toggle" title="Toggle dark mode" onClick={() => theme.toggle()}>
          {currentTheme === 'dark' ? <Sun /> : <Moon />}
        </button>
      </header>
      <div class="subtitle">{board ? `${counts.done}/${counts.total} done` : 'Loading...'}</div>
      <div class="progress">
        <div class="progress-fill" style={{ width: `${fill}%` }} />
      </div>
      {board && !canDispatch && (
        <div class="banner banner-disabled" title="Click-to-dispatch disabled">
          {DISPATCH_DISABLED_TEXT}
        </div>
      )}
      {state.error !== null && (
        <div class="banner banner-error" role="alert" title="Click to dismiss" onClick={() => controller.dismissError()}>
          {state.error}
        </div>
      )}
      <main
        class="lists"
        onClick={events.onClick}
        onKeyDown={events.onKeyDown}
        onMouseOver={events.onMouseOver}
        onMouseLeave={events.onMouseLeave}
      >
        {!board && <div class="empty">Waiting for data...</div>}
        {board && board.lists.length === 0 && (
          <div class="empty">No tasks yet. Add tasks to your TODO.md to get started.</div>
        )}
        {board?.lists.map((list) => (
          <ListBlock key={list.id ?? list.name} list={list} state={state} canDispatch={canDispatch} controller={controller} />
        ))}
      </main>
      <StatusBar board={board} hovered={state.hovered} disconnected={state.disconnected} />
    </div>
  );
}
