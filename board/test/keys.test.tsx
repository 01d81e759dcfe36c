// @vitest-environment jsdom
// Preact's debug build checks every render: the board must never give two
// siblings the same key (a repeated tag, say), which lets an update reuse
// the wrong element.
import 'preact/debug';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, it, vi } from 'vitest';
import { App } from '../src/components/App';
import { BoardController } from '../src/controller';
import { ThemeController } from '../src/theme';
import { list, reply, snapshot, task } from './fixtures';

afterEach(() => vi.restoreAllMocks());

it('keeps sibling keys distinct when a task repeats a tag', () => {
  const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  const container = document.createElement('div');
  document.body.appendChild(container);
  const controller = new BoardController({
    apiBase: '/api/notes',
    fetch: async () => reply(202, { ok: true, queued: true }),
    hooks: { __dispatchViaAPI: true },
  });
  const theme = new ThemeController({ storage: null, matchMedia: null, root: document.documentElement });
  act(() => render(<App controller={controller} theme={theme} slug="notes" />, container));
  const withTags = (tags: string[]) => snapshot([list('L', [task('g1', { tags }), task('g2', { tags: ['x'] })])]);
  act(() => controller.loadTasks(withTags(['ui', 'ui', 'api'])));
  act(() => controller.loadTasks(withTags(['api', 'ui', 'ui', 'ui'])));
  const tags = [...container.querySelectorAll('[data-task-id="g1"] .tag')].map((el) => el.textContent);
  expect(tags).toEqual(['api', 'ui', 'ui', 'ui']);
  const keyWarnings = errors.mock.calls.map((c) => String(c[0])).filter((m) => /same key/i.test(m));
  expect(keyWarnings).toEqual([]);
  act(() => render(null, container));
  container.remove();
});
