import * as Tooltip from "@radix-ui/react-tooltip";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { RunButton, runKeyHint } from "./ResultsView";

describe("the Run button's key hint", () => {
  it.each([
    ["WebKitGTK on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", "Ctrl⏎"],
    ["Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36", "Ctrl⏎"],
    ["macOS", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", "⌘⏎"],
    ["iPad", "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148", "⌘⏎"],
  ])("%s", (_label, ua, hint) => expect(runKeyHint(ua)).toBe(hint));

  it("names Ctrl on the button away from Apple systems", () => {
    const html = renderToStaticMarkup(
      <Tooltip.Provider>
        <RunButton running={false} blocked={null} onRun={() => undefined} />
      </Tooltip.Provider>,
    );
    expect(html).toContain("Ctrl⏎");
    expect(html).not.toContain("⌘");
  });
});
