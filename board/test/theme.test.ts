// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { THEME_KEY, ThemeController } from '../src/theme';

function env(stored: string | null, prefersDark: boolean) {
  const values = new Map<string, string>();
  if (stored !== null) values.set(THEME_KEY, stored);
  const listeners: ((e: { matches: boolean }) => void)[] = [];
  const query = {
    matches: prefersDark,
    addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn),
  } as unknown as MediaQueryList;
  const root = document.createElement('html');
  return {
    values,
    root,
    prefer: (dark: boolean) => listeners.forEach((fn) => fn({ matches: dark })),
    env: {
      storage: { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) },
      matchMedia: () => query,
      root,
    },
  };
}

describe('theme', () => {
  it.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['blue', true, 'dark'],
    ['', false, 'light'],
    [null, true, 'dark'],
  ])('stored %j with a dark preference %s gives %s', (stored, dark, theme) => {
    const t = env(stored, dark);
    const controller = new ThemeController(t.env);
    expect(controller.theme).toBe(theme);
    expect(t.root.getAttribute('data-theme')).toBe(theme);
  });

  it('follows the preference live until a choice is stored', () => {
    const t = env(null, false);
    const controller = new ThemeController(t.env);
    t.prefer(true);
    expect(t.root.getAttribute('data-theme')).toBe('dark');
    controller.toggle();
    expect(t.values.get(THEME_KEY)).toBe('light');
    t.prefer(true);
    expect(controller.theme).toBe('light');
    expect(t.root.getAttribute('data-theme')).toBe('light');
  });
});
