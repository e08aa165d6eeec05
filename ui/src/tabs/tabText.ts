// A tab's text as the tab state holds it: a string, or the editor's text after an edit, which is read only when
// asked and carries what each key needs of it (its bind parameters) without being read. The editor hands on a new one
// only when those change, so compare texts by what `textOf` reads, not by identity.
import { scanBindParameters } from "./params";

export interface EditedText {
  /** The text as the editor holds it now, or held it last when it has moved on to another tab; the same string as
   * long as the text has not changed. */
  read(): string;
  /** The same text as the pieces the editor holds it in, none of them copied: the same array as long as the text has
   * not changed. */
  pieces(): readonly string[];
  readonly bindNames: readonly string[];
}

export type TabText = string | EditedText;

export const textOf = (t: TabText): string => (typeof t === "string" ? t : t.read());
/** The text in pieces that put together make it, read without putting them together. */
export const piecesOf = (t: TabText): readonly string[] => (typeof t === "string" ? [t] : t.pieces());
/** Stands for the text as it reads now: the same (===) while it reads the same, read without reading the text. */
export const versionOf = (t: TabText): unknown => (typeof t === "string" ? t : t.pieces());
export const bindNamesOf = (t: TabText): readonly string[] => (typeof t === "string" ? scanBindParameters(t) : t.bindNames);
