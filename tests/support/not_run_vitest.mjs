// A Vitest reporter that adds every test it did not run (skipped, left for later, or left out by an "only") to the
// run's list of what was not run; it writes no report of its own, so it goes beside the usual one.
import path from "node:path";
import { listNotRun } from "./not_run.mjs";

export default class NotRunReporter {
  onTestCaseResult(test) {
    const result = test.result();
    if (result.state !== "skipped") return;
    const why = result.note ?? (test.options.mode === "todo" ? "still to be written" : "no reason given");
    listNotRun(`${path.basename(test.module.moduleId)} > ${test.fullName}`, `skipped: ${why}`);
  }
}
