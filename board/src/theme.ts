// Light and dark themes. An explicit choice is stored in local storage;
// without one the page follows the browser's colour-scheme preference live.
// The index page sets the first theme itself before anything renders.

import type { Theme } from './types';

export const THEME_KEY = 'orvane-theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export interface ThemeEnv {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  matchMedia: ((query: string) => MediaQueryList) | null;
  root: HTMLElement;
}

// The stored choice; anything but "light" or "dark" counts as none.
export function storedTheme(storage: ThemeEnv['storage']): Theme | null {
  let value: string | null = null;
  try {
    value = storage?.getItem(THEME_KEY) ?? null;
  } catch {
    // Storage can be disabled by the browser; the preference still applies.
  }
  return value === 'light' || value === 'dark' ? value : null;
}

export class ThemeController {
  theme: Theme;
  private readonly listeners = new Set<(theme: Theme) => void>();

  constructor(private readonly env: ThemeEnv) {
    const query = env.matchMedia?.(DARK_QUERY) ?? null;
    this.theme = storedTheme(env.storage) ?? (query?.matches ? 'dark' : 'light');
    this.apply();
    query?.addEventListener('change', (event) => {
      if (storedTheme(this.env.storage) === null) this.set(event.matches ? 'dark' : 'light');
    });
  }

  toggle(): void {
    const next: Theme = this.theme === 'dark' ? 'light' : 'dark';
    try {
      this.env.storage?.setItem(THEME_KEY, next);
    } catch {
      // Not persisted, but the switch still applies to this page.
    }
    this.set(next);
  }

  subscribe(listener: (theme: Theme) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(theme: Theme): void {
    this.theme = theme;
    this.apply();
    for (const listener of this.listeners) listener(theme);
  }

  private apply(): void {
    this.env.root.setAttribute('data-theme', this.theme);
  }
}
