import type { BrowserContext } from 'playwright-core';

export const CHROMIUM_PATH: string;
export function launchChromium(options?: {
  viewport?: { width: number; height: number };
  colorScheme?: 'light' | 'dark';
}): Promise<{ context: BrowserContext; close: () => Promise<void> }>;
