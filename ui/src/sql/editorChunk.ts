// The code editor and what registers into it, loaded apart from the page's frame so that the frame paints first.
export { registerSqlLanguage } from "./language";
export { registerFormatting } from "./formatProviders";
export { SqlEditor } from "./SqlEditor";
