export function App() {
  return (
    <main className="app">
      <h1>Brindlemoss Cam</h1>
    </main>
  );
}
