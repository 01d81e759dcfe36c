// Small inline icons (stroke icons drawn on a 16-unit grid, coloured by
// currentColor).

import type { ComponentChildren } from 'preact';

function Icon({ size = 12, children }: { size?: number; children: ComponentChildren }) {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const Info = () => (
  <Icon size={13}>
    <circle cx="8" cy="8" r="6" />
    <path d="M8 7.2v4M8 4.8v.1" />
  </Icon>
);

export const Play = () => (
  <svg class="icon" width="10" height="10" viewBox="0 0 16 16" fill="currentColor" aria-hidden="true">
    <path d="M4.5 2.8v10.4a.6.6 0 0 0 .9.5l8.2-5.2a.6.6 0 0 0 0-1L5.4 2.3a.6.6 0 0 0-.9.5Z" />
  </svg>
);

export const ThumbsUp = () => (
  <Icon>
    <path d="M5 14V7l3-5.2c1 0 1.8.8 1.6 1.8L9.2 6H13c.8 0 1.4.8 1.2 1.6l-1.1 5c-.2.8-.8 1.4-1.6 1.4H5ZM5 7H2.5v7H5" />
  </Icon>
);

export const Sun = () => (
  <Icon size={15}>
    <circle cx="8" cy="8" r="3" />
    <path d="M8 1v1.5M8 13.5V15M1 8h1.5M13.5 8H15M3 3l1 1M12 12l1 1M3 13l1-1M12 4l1-1" />
  </Icon>
);

export const Moon = () => (
  <Icon size={15}>
    <path d="M13.5 9.5A5.5 5.5 0 1 1 6.5 2.5a4.5 4.5 0 0 0 7 7Z" />
  </Icon>
);
