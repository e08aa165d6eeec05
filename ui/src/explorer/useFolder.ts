// The explorer's folder: the base folder remembered in the settings, and the focus stack above it.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { openDialog } from "../bridge";
import { invoke } from "../lib/commands";
import { failureText } from "../lib/failure";

export function useFolder() {
  const [base, setBase] = useState<string | null>(null);
  const [stack, setStack] = useState<string[]>([]);

  useEffect(() => {
    invoke("load_settings").then(
      (s) => {
        if (s.lastFolder) setBase((b) => b ?? s.lastFolder ?? null);
      },
      (e) => console.error("Couldn't load settings:", e),
    );
  }, []);

  const shown = stack.length ? stack[stack.length - 1] : base;
  const parent = stack.length === 0 ? null : stack.length === 1 ? base : stack[stack.length - 2];

  const openFolder = useCallback(async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false, defaultPath: shown ?? undefined });
    } catch (e) {
      toast.error("Couldn't open the folder dialog", { description: failureText(e) });
      return;
    }
    if (typeof chosen !== "string") return;
    setStack([]);
    setBase(chosen);
    invoke("set_last_folder", { path: chosen }).catch((e) =>
      toast.error("Couldn't remember this folder", { description: failureText(e) }),
    );
  }, [shown]);

  const focusFolder = useCallback(
    (path: string) => setStack((s) => ((s.length ? s[s.length - 1] : base) === path ? s : [...s, path])),
    [base],
  );
  const goBack = useCallback(() => setStack((s) => s.slice(0, -1)), []);

  return { shown, parent, openFolder, focusFolder, goBack };
}
