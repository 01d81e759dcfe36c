// Task descriptions: GitHub-flavoured Markdown to HTML, then sanitised so
// that only what Markdown itself produces reaches the page. Descriptions are
// the developer's text, but a pasted snippet must never run script here.
//
// A large board brings a thousand descriptions at once, so they are
// sanitised in batches: each is parsed into its own wrapper element of an
// inert document (parsed separately, so no description can reach into
// another's), and the sanitiser walks all wrappers of a batch in one pass.
// The first screenful is rendered at once and the rest in the following
// tasks (scheduleDescriptions), so a big board shows without waiting for
// descriptions nobody sees yet.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: true, async: false });

// Everything marked emits for GitHub-flavoured Markdown, and nothing else.
const ALLOWED_TAGS = [
  'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'hr', 'img', 'input', 'li', 'ol', 'p', 'pre', 'strong', 'table', 'tbody', 'td',
  'th', 'thead', 'tr', 'ul',
];
const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'align', 'start', 'checked', 'disabled', 'type', 'class'];

// Images pasted into descriptions are copied under ~/.orvane/images, which the
// daemon serves at /images/.
const IMAGE_DIR_PREFIX = '~/.orvane/images/';

// The wrapper of each description in a batch; an allowed element, so the
// sanitiser keeps it, and it carries nothing of its own.
const WRAPPER = 'blockquote';

interface Sanitizer {
  purify: ReturnType<typeof DOMPurify>;
  scratch: Document;
}

let sanitizer: Sanitizer | null = null;

function getSanitizer(): Sanitizer {
  if (sanitizer) return sanitizer;
  const purify = DOMPurify(window);
  purify.setConfig({
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    IN_PLACE: true,
  });
  purify.addHook('afterSanitizeAttributes', (node) => {
    const element = node as Element;
    switch (element.tagName) {
      case 'A':
        if (element.hasAttribute('href')) {
          element.setAttribute('target', '_blank');
          element.setAttribute('rel', 'noopener noreferrer');
        }
        break;
      case 'IMG': {
        const src = element.getAttribute('src');
        if (src?.startsWith(IMAGE_DIR_PREFIX)) {
          element.setAttribute('src', '/images/' + src.slice(IMAGE_DIR_PREFIX.length));
        }
        break;
      }
      case 'INPUT':
        // Task-list boxes are the only inputs Markdown makes; they show state
        // and are never editable.
        element.setAttribute('type', 'checkbox');
        element.setAttribute('disabled', '');
        break;
    }
    // Code blocks carry "language-x"; no other class may borrow the page's
    // own styling.
    const cls = element.getAttribute('class');
    if (cls !== null && !/^language-[\w-]+$/.test(cls)) element.removeAttribute('class');
  });
  // A document without a browsing context: parsing into it runs no script
  // and loads nothing.
  const scratch = document.implementation.createHTMLDocument('');
  sanitizer = { purify, scratch };
  return sanitizer;
}

export type RenderedDescription = { html: string } | { text: string };

const cache = new Map<string, RenderedDescription>();
const CACHE_LIMIT = 5000;

// Renders every description not rendered yet, in one sanitiser pass.
export function prepareDescriptions(sources: Iterable<string>): void {
  const pending: { source: string; html: string }[] = [];
  const seen = new Set<string>();
  for (const source of sources) {
    if (source === '' || cache.has(source) || seen.has(source)) continue;
    seen.add(source);
    try {
      pending.push({ source, html: marked.parse(source) as string });
    } catch {
      remember(source, { text: source });
    }
  }
  if (pending.length === 0) return;
  if (cache.size + pending.length > CACHE_LIMIT) cache.clear();

  const { purify, scratch } = getSanitizer();
  const root = scratch.createElement(WRAPPER);
  for (const item of pending) {
    const wrapper = scratch.createElement(WRAPPER);
    wrapper.innerHTML = item.html;
    root.appendChild(wrapper);
  }
  try {
    purify.sanitize(root);
  } catch {
    for (const item of pending) remember(item.source, { text: item.source });
    return;
  }
  const wrappers = root.children;
  if (wrappers.length !== pending.length) {
    // Never expected; without a sure match of output to input show text.
    for (const item of pending) remember(item.source, { text: item.source });
    return;
  }
  pending.forEach((item, i) => remember(item.source, { html: wrappers[i].innerHTML }));
}

export function renderDescription(source: string): RenderedDescription {
  let rendered = cache.get(source);
  if (!rendered) {
    prepareDescriptions([source]);
    rendered = cache.get(source) ?? { text: source };
  }
  return rendered;
}

// How many descriptions a board renders before its first frame, and how many
// each later task renders.
export const EAGER_DESCRIPTIONS = 60;
export const DESCRIPTION_BATCH = 100;

let queue: string[] = [];
const queued = new Set<string>();
const waiting = new Map<string, Set<() => void>>();
let draining = false;

// Renders the descriptions of a board, given in page order: up to
// EAGER_DESCRIPTIONS of the ones not rendered yet now, the rest in batches
// in the tasks that follow. A later call replaces what is still queued.
export function scheduleDescriptions(sources: readonly string[]): void {
  const missing = [...new Set(sources)].filter((s) => s !== '' && !cache.has(s));
  prepareDescriptions(missing.slice(0, EAGER_DESCRIPTIONS));
  queue = missing.slice(EAGER_DESCRIPTIONS);
  queued.clear();
  for (const source of queue) queued.add(source);
  // Cards waiting for what is no longer queued render it themselves now.
  for (const [source, listeners] of waiting) {
    if (queued.has(source)) continue;
    waiting.delete(source);
    listeners.forEach((fn) => fn());
  }
  if (queue.length > 0 && !draining) {
    draining = true;
    // Start after the frame that shows the board.
    const nextFrame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn: () => void) => fn();
    nextFrame(() => setTimeout(drain, 0));
  }
}

function drain(): void {
  const batch = queue.splice(0, DESCRIPTION_BATCH);
  prepareDescriptions(batch);
  for (const source of batch) {
    queued.delete(source);
    const listeners = waiting.get(source);
    waiting.delete(source);
    listeners?.forEach((fn) => fn());
  }
  if (queue.length > 0) setTimeout(drain, 0);
  else draining = false;
}

// The description if it is rendered; none while it waits in the queue (the
// caller shows the text meanwhile and is called back once it is rendered).
export function descriptionOrWait(source: string, onReady: () => void): RenderedDescription | null {
  if (queued.has(source)) {
    let listeners = waiting.get(source);
    if (!listeners) waiting.set(source, (listeners = new Set()));
    listeners.add(onReady);
    return null;
  }
  return renderDescription(source);
}

export function stopWaiting(source: string, onReady: () => void): void {
  waiting.get(source)?.delete(onReady);
}

function remember(source: string, rendered: RenderedDescription): void {
  cache.set(source, rendered);
}
