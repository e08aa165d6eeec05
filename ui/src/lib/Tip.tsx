import * as Tooltip from "@radix-ui/react-tooltip";
import type { ReactNode } from "react";
import { EDGE, TOOLTIP_FIT } from "./popup";

/** A tooltip around one control. */
export function Tip({ label, children, side = "bottom", delay }: {
  label: string | null;
  children: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  /** Milliseconds before it shows; the provider's delay when absent. */
  delay?: number;
}) {
  if (!label) return <>{children}</>;
  return (
    <Tooltip.Root delayDuration={delay}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side={side}
          sideOffset={6}
          collisionPadding={EDGE}
          className={`z-50 max-w-80 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md ${TOOLTIP_FIT}`}
        >
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
