// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import {
  DESCRIPTION_BATCH,
  EAGER_DESCRIPTIONS,
  descriptionOrWait,
  prepareDescriptions,
  renderDescription,
  scheduleDescriptions,
} from '../src/markdown';

function html(source: string): string {
  const rendered = renderDescription(source);
  if (!('html' in rendered)) throw new Error('expected HTML');
  return rendered.html;
}

describe('descriptions', () => {
  it('renders GitHub-flavoured Markdown with single line breaks kept', () => {
    expect(html('line one\nline two')).toBe('<p>line one<br>line two</p>\n');
    expect(html('~~gone~~ **bold** `code`')).toBe('<p><del>gone</del> <strong>bold</strong> <code>code</code></p>\n');
    expect(html('| a | b |\n|:--|--:|\n| 1 | 2 |')).toContain('<td align="left">1</td>');
    expect(html('- [x] shipped\n- [ ] open')).toContain('<input checked="" disabled="" type="checkbox">');
    expect(html('```ts\nlet x = 1;\n```')).toContain('<code class="language-ts">');
  });

  it('opens links in a new tab without an opener', () => {
    expect(html('[site](https://example.org)')).toBe(
      '<p><a href="https://example.org" target="_blank" rel="noopener noreferrer">site</a></p>\n',
    );
  });

  it('rewrites images copied under ~/.orvane/images to the daemon route', () => {
    expect(html('![shot](~/.orvane/images/a1b2.png)')).toBe('<p><img src="/images/a1b2.png" alt="shot"></p>\n');
    expect(html('<img src="~/.orvane/images/x.gif">')).toContain('src="/images/x.gif"');
    expect(html('![other](/tmp/x.png)')).toContain('src="/tmp/x.png"');
  });

  it.each([
    ['a script element', 'before <script>window.pwned = 1</script> after', /<script|pwned/],
    ['an event handler', '<img src="x" onerror="window.pwned = 1">', /onerror|pwned/],
    ['a script URL link', '[click](javascript:window.pwned=1)', /javascript:/],
    ['a raw script URL link', '<a href="javascript:alert(1)">x</a>', /javascript:/],
    ['an iframe', '<iframe src="https://example.org"></iframe>', /iframe/],
    ['inline styles and foreign classes', '<p style="position:fixed" class="statusbar">x</p>', /style=|statusbar/],
    ['an svg with a handler', '<svg onload="window.pwned=1"><circle/></svg>', /svg|onload/],
    ['a form control other than a task box', '<input type="text" value="x" onfocus="x()">', /type="text"|onfocus/],
  ])('removes %s', (_name, source, forbidden) => {
    expect(html(source)).not.toMatch(forbidden);
  });

  it('keeps the text around removed markup', () => {
    expect(html('before <script>x()</script> after')).toContain('before');
    expect(html('before <script>x()</script> after')).toContain('after');
  });

  it('sanitises a batch without letting one description reach into the next', () => {
    const hostile = 'a </blockquote></blockquote><img src=x onerror=alert(1)> <blockquote>';
    prepareDescriptions([hostile, 'plain **b**', hostile]);
    expect(html('plain **b**')).toBe('<p>plain <strong>b</strong></p>\n');
    expect(html(hostile)).not.toMatch(/onerror/);
    expect(html(hostile)).toMatch(/^<p>a /);
  });

  it('renders the first screenful of a big board at once and the rest in later tasks', () => {
    vi.useFakeTimers();
    try {
      const sources = Array.from({ length: EAGER_DESCRIPTIONS + DESCRIPTION_BATCH + 5 }, (_, i) => `scheduled *${i}*`);
      scheduleDescriptions(sources);
      const first = descriptionOrWait(sources[0], () => {});
      expect(first).toEqual({ html: '<p>scheduled <em>0</em></p>\n' });
      const ready: number[] = [];
      const last = sources.length - 1;
      expect(descriptionOrWait(sources[EAGER_DESCRIPTIONS], () => ready.push(EAGER_DESCRIPTIONS))).toBeNull();
      expect(descriptionOrWait(sources[last], () => ready.push(last))).toBeNull();
      vi.advanceTimersToNextFrame();
      vi.advanceTimersByTime(1);
      expect(ready).toEqual([EAGER_DESCRIPTIONS]);
      vi.runAllTimers();
      expect(ready).toEqual([EAGER_DESCRIPTIONS, last]);
      expect(descriptionOrWait(sources[last], () => {})).toEqual({ html: `<p>scheduled <em>${last}</em></p>\n` });

      // A new board that brings a waiting description forward renders it at once.
      const more = Array.from({ length: EAGER_DESCRIPTIONS + 10 }, (_, i) => `more ${i}`);
      scheduleDescriptions(more);
      const woken: string[] = [];
      expect(descriptionOrWait(more[EAGER_DESCRIPTIONS + 1], () => woken.push('late'))).toBeNull();
      scheduleDescriptions([more[EAGER_DESCRIPTIONS + 1]]);
      expect(woken).toEqual(['late']);
      expect(descriptionOrWait(more[EAGER_DESCRIPTIONS + 1], () => {})).toEqual({ html: `<p>more ${EAGER_DESCRIPTIONS + 1}</p>\n` });
      vi.runAllTimers();
    } finally {
      vi.useRealTimers();
    }
  });
});
