/** The text of a failure value: an object's `message`, else the value's text form. */
export function failureText(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}
