// Where a dialog puts the focus when it opens, and how it brings what it shows into view.

const FIELDS = "input:not([type=hidden]):not(:disabled), select:not(:disabled), textarea:not(:disabled), [role=radio]:not([data-disabled])";

/**
 * A dialog's open-focus handler: focuses its first field, or the dialog itself when it has none, so that the focus
 * never lands on a button whose tooltip would then open by itself.
 */
export function focusFirstField(event: Event): void {
  const root = event.target as HTMLElement | null;
  if (!root?.querySelector) return;
  event.preventDefault();
  const field = root.querySelector<HTMLElement>(FIELDS);
  (field ?? root).focus({ preventScroll: true });
}

/** Focuses the first field inside root (or one of the extra selectors, first), else root itself. */
export function focusFirstFieldIn(root: HTMLElement, first: string[] = []): void {
  const field = [...first, FIELDS].map((sel) => root.querySelector<HTMLElement>(sel)).find((el) => el !== null);
  (field ?? root).focus({ preventScroll: true });
}

/**
 * Scrolls `scroller` by as little as brings `el` into its view; an element taller than the view shows from its top.
 * Only that one scroller moves, never the page around it.
 */
export function revealIn(scroller: HTMLElement, el: HTMLElement): void {
  const view = scroller.getBoundingClientRect();
  const box = el.getBoundingClientRect();
  if (box.top < view.top || box.height > view.height) scroller.scrollTop += box.top - view.top;
  else if (box.bottom > view.bottom) scroller.scrollTop += box.bottom - view.bottom;
}
