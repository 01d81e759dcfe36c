// The live board: one event stream per page. The browser reconnects a
// dropped stream by itself, but gives up for good when an answer is not a
// stream (a daemon restarted without the project yet, answering 404); the
// page then opens a fresh stream after a pause, so running /orvane-start
// brings a waiting page back to life.

import type { BoardController, Timers } from './controller';

export const REOPEN_MS = 2000;

export interface StreamSource {
  readyState: number;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  close(): void;
}

const CLOSED = 2;

export function connectStream(
  url: string,
  controller: BoardController,
  open: (url: string) => StreamSource = (u) => new EventSource(u) as unknown as StreamSource,
  timers: Timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
): void {
  const source = open(url);
  source.onmessage = (event) => controller.onSnapshotEvent(String(event.data));
  source.addEventListener('action-error', (event) => controller.onActionErrorEvent(String(event.data)));
  source.addEventListener('notify-stuck', (event) => controller.onNotifyStuckEvent(String(event.data)));
  source.onerror = () => {
    controller.onStreamError();
    if (source.readyState === CLOSED) {
      source.close();
      timers.setTimeout(() => connectStream(url, controller, open, timers), REOPEN_MS);
    }
  };
}
