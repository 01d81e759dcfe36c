import { describe, expect, it, vi } from 'vitest';
import { BoardController } from '../src/controller';
import { REOPEN_MS, connectStream, type StreamSource } from '../src/stream';

class FakeSource implements StreamSource {
  readyState = 1;
  closed = false;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  named = new Map<string, (event: MessageEvent) => void>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.named.set(type, listener);
  }
  close() {
    this.closed = true;
  }
  emit(type: string, data: string) {
    const event = { data } as MessageEvent;
    if (type === 'message') this.onmessage?.(event);
    else this.named.get(type)?.(event);
  }
}

describe('event stream', () => {
  it('routes unnamed and named events to the controller', () => {
    const sources: FakeSource[] = [];
    const controller = new BoardController({ apiBase: '/api/p', log: () => {} });
    connectStream('/api/p/events', controller, (url) => {
      sources.push(new FakeSource(url));
      return sources[sources.length - 1];
    });
    expect(sources[0].url).toBe('/api/p/events');
    sources[0].emit('message', '{"lists":[],"agents":[]}');
    expect(controller.state.board?.lists).toEqual([]);
    sources[0].emit('notify-stuck', '{"taskId":"a","message":"/orvane-review a"}');
    expect(controller.state.error).toContain('Task a is ready for review');
    sources[0].emit('action-error', '{"taskId":"a","kind":"approve","error":"x"}');
    expect(controller.state.error).toBe('Approve failed: x');
  });

  it('leaves reconnecting to the browser, and reopens a stream the browser gave up on', () => {
    vi.useFakeTimers();
    const sources: FakeSource[] = [];
    const controller = new BoardController({ apiBase: '/api/p' });
    connectStream('/api/p/events', controller, (url) => {
      sources.push(new FakeSource(url));
      return sources[sources.length - 1];
    });
    sources[0].readyState = 0; // CONNECTING: the browser retries by itself
    sources[0].onerror?.(new Event('error'));
    expect(controller.state.disconnected).toBe(true);
    vi.advanceTimersByTime(REOPEN_MS * 2);
    expect(sources).toHaveLength(1);

    sources[0].readyState = 2; // CLOSED
    sources[0].onerror?.(new Event('error'));
    expect(sources[0].closed).toBe(true);
    vi.advanceTimersByTime(REOPEN_MS);
    expect(sources).toHaveLength(2);
    sources[1].emit('message', '{"lists":[]}');
    expect(controller.state.disconnected).toBe(false);
    vi.useRealTimers();
  });
});
