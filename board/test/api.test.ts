import { describe, expect, it } from 'vitest';
import { apiBase, displaySlug } from '../src/api';

describe('apiBase', () => {
  it.each([
    ['/notes/', '/api/notes'],
    ['/notes', '/api/notes'],
    ['/my-proj_2/extra/', '/api/my-proj_2'],
    ['/', '/api'],
    ['', '/api'],
  ])('derives the API base of %j as %j', (path, base) => {
    expect(apiBase(path)).toBe(base);
  });

  it('shows the slug decoded and survives malformed escapes', () => {
    expect(displaySlug('/a%20b/')).toBe('a b');
    expect(displaySlug('/a%zz/')).toBe('a%zz');
    expect(displaySlug('/')).toBe('');
  });
});
