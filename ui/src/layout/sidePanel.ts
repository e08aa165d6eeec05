// Whether the side panel is shut (closed, or dragged to nothing) and how to bring it back, for the views inside it.
import { createContext, useContext } from "react";

export interface SidePanel {
  hidden: boolean;
  show(): void;
}

export const SidePanelContext = createContext<SidePanel>({ hidden: false, show: () => undefined });

export const useSidePanel = () => useContext(SidePanelContext);
