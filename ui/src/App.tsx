// The window's frame; the workspace is drawn inside it.
export default function App() {
  return (
    <div className="flex h-screen w-screen flex-col bg-neutral-950 text-neutral-200" data-testid="app-frame">
      <main className="flex flex-1 items-center justify-center text-sm text-neutral-500">Brindlewick</main>
    </div>
  );
}
