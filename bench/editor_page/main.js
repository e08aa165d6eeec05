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
  // As the program keeps its tabs: a model each, shown with its view state.
  const small = monaco.editor.createModel("select 1 from dual;\n", "sql");
  const editor = monaco.editor.create(box, { ...EDITOR_OPTIONS, model: small, theme: editorTheme("dark") });
  const viewStates = new Map();
  const show = (model) => {
    viewStates.set(editor.getModel(), editor.saveViewState());
    editor.setModel(model);
    const saved = viewStates.get(model);
    if (saved) editor.restoreViewState(saved);
    editor.focus();
  };
  const models = new Map();
  const button = (label, size, onclick) => {
    const b = document.createElement("button");
    b.textContent = label;
    b.dataset.size = String(size);
    b.style.cssText = "height:32px;margin:4px";
    b.onclick = onclick;
    document.getElementById("open").appendChild(b);
  };
  button("small", "small", () => show(small));
  for (const size of sizes) {
    button(`${size} MB`, size, async () => {
      // A new tab's model: its text, the cursor at its start and the view at its top.
      if (!models.has(size)) models.set(size, monaco.editor.createModel(await (await fetch(`/file/${size}`)).text(), "sql"));
      show(models.get(size));
    });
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
