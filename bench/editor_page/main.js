// The editor benchmark's anchor: the program's code editor, built from the page's own modules with its options, its
// SQL syntax and its themes, alone in a page; it opens a file by fetching it and handing the text to the editor. It
// takes its turns from the benchmark's HTTP server, which serves it.
import "../../ui/node_modules/@fontsource-variable/jetbrains-mono/index.css";
import { MONO } from "../../ui/src/lib/fonts";
import { EDITOR_OPTIONS, editorTheme } from "../../ui/src/sql/editorOptions";
import { registerSqlSyntax } from "../../ui/src/sql/language";
import { monaco } from "../../ui/src/sql/monacoEditor";
import { installProbe } from "../editor_probe.mjs";

const post = (what, body) => fetch(`/${what}`, { method: "POST", body: JSON.stringify(body ?? null) });

async function start() {
  installProbe();
  registerSqlSyntax();
  await document.fonts.load(`13px ${MONO}`).catch(() => undefined);
  const box = document.getElementById("editor");
  const { width, height, sizes } = await (await fetch("/setup")).json();
  box.style.width = `${width}px`;
  box.style.height = `${height}px`;
  monaco.editor.setTheme(editorTheme("dark"));
  const model = monaco.editor.createModel("", "sql");
  const editor = monaco.editor.create(box, { ...EDITOR_OPTIONS, model, theme: editorTheme("dark") });
  for (const size of sizes) {
    const b = document.createElement("button");
    b.textContent = `${size} MB`;
    b.dataset.size = String(size);
    b.style.cssText = "height:32px;margin:4px";
    b.onclick = async () => {
      const text = await (await fetch(`/file/${size}`)).text();
      // As the program shows a new tab: its text, the cursor at its start and the view at its top.
      editor.setValue(text);
      editor.setPosition({ lineNumber: 1, column: 1 });
      editor.setScrollTop(0);
      editor.focus();
    };
    document.getElementById("open").appendChild(b);
  }
  post("ready");
  for (;;) {
    const turn = await fetch("/turn").then((r) => r.json(), () => ({ what: "wait" }));
    if (turn.what === "end") return;
    if (turn.what === "wait") {
      await new Promise((r) => setTimeout(r, 20));
      continue;
    }
    post("answer", { id: turn.id, value: await window.__bench[turn.what](...turn.args) });
  }
}

void start();
