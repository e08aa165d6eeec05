// What keeps a menu or tooltip inside the window: a margin from its edges, and a height no taller than the room the
// popup has on its side (it flips to the side with more room), scrolling within that height.

/** Pixels kept between a popup and the window's edges. */
export const EDGE = 8;

export const MENU_FIT = "max-h-(--radix-dropdown-menu-content-available-height) overflow-y-auto";
export const CONTEXT_MENU_FIT = "max-h-(--radix-context-menu-content-available-height) overflow-y-auto";
export const TOOLTIP_FIT = "max-h-(--radix-tooltip-content-available-height) overflow-y-auto";
