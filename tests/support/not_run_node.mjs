// A reporter for node --test that adds every skipped test to the run's list of what was not run; it writes no report
// of its own, so it goes beside the usual one.
import path from "node:path";
import { listNotRun } from "./not_run.mjs";

export default async function* notRun(source) {
  const suites = new Map();  // by file: the names of the suites that the test starting now is in, outermost first
  for await (const { type, data } of source) {
    const inFile = suites.get(data.file) ?? [];
    suites.set(data.file, inFile);
    if (type === "test:start") inFile.splice(data.nesting, Infinity, data.name);
    if (type !== "test:pass" && type !== "test:fail") continue;
    const marked = (m) => m !== undefined && m !== false;
    // A skipped test did not run; a test marked to do ran, but its failure does not fail the run.
    const why = marked(data.skip) ? ["skipped", data.skip] : marked(data.todo) ? ["to do", data.todo] : null;
    if (!why) continue;
    const name = [...(data.file ? [path.basename(data.file)] : []), ...inFile.slice(0, data.nesting), data.name];
    const [kind, reason] = why;
    const result = kind === "to do" ? (type === "test:fail" ? ", failed" : ", passed") : "";
    listNotRun(name.join(" > "), `${kind}${result}: ${typeof reason === "string" ? reason : "no reason given"}`);
  }
}
