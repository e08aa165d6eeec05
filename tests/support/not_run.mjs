// The run's list of what was not run, as support/not_run.hpp keeps it for the C++ tests: one line per test, appended
// to the file that BW_NOT_RUN_LIST names (the build gives every test it registers a file in its build folder).
import { appendFileSync } from "node:fs";

const oneLine = (text) => String(text).replace(/[\r\n]/g, " ");

export function listNotRun(test, what) {
  const list = process.env.BW_NOT_RUN_LIST;
  // One write of the whole line to a file opened for appending, so that lines of tests run at once stay whole.
  if (list) appendFileSync(list, `${oneLine(test)}: ${oneLine(what)}\n`);
}
