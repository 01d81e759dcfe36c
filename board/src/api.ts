// Where the page finds its project: one index page serves every project, so
// the project comes from the first segment of the page's own path.

// The first path segment, or '' when the path has none ("/").
export function slugFromPath(pathname: string): string {
  return pathname.split('/').find((segment) => segment !== '') ?? '';
}

// "/api/<slug>" for "/<slug>" and "/<slug>/", "/api" for "/".
export function apiBase(pathname: string): string {
  const slug = slugFromPath(pathname);
  return slug === '' ? '/api' : `/api/${slug}`;
}

// The slug as shown in the heading.
export function displaySlug(pathname: string): string {
  const slug = slugFromPath(pathname);
  try {
    return decodeURIComponent(slug);
  } catch {
    return slug;
  }
}
