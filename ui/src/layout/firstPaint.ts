// Work that can wait until the window shows its first complete picture (the frame with the editor, or the empty
// state when no tab is open) waits on `firstPaint`. It also lets go after a few seconds, so an editor that never
// arrives holds nothing back for good.
let release: () => void = () => undefined;

export const firstPaint: Promise<void> = new Promise<void>((resolve) => {
  release = resolve;
});

const LATEST_MS = 3000;
setTimeout(() => release(), LATEST_MS);

/** Called once the complete picture is in the DOM: lets go after the frame that paints it. */
export function markFirstPaint(): void {
  requestAnimationFrame(() => setTimeout(() => release(), 0));
}
