import { describe, expect, it } from "vitest";
import { completionConnectionOf } from "./useMetadata";

describe("the connection whose catalog completion reads", () => {
  it.each([
    ["no active connection", null, null],
    ["Fusion", { id: "f", kind: "fusion" }, "f"],
    ["Autonomous Database", { id: "a", kind: "atp" }, "a"],
    ["Integration Cloud", { id: "o", kind: "oic" }, null],
    ["a kind none of the three is Fusion", { id: "x", kind: "hyperion" }, "x"],
  ])("%s", (_label, active, expected) => expect(completionConnectionOf(active)).toBe(expected));
});
