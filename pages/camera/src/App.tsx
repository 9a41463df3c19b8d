import { lazy, Suspense, useState } from "react";
import type { PageEnv } from "./env";
import { FrameController, type FrameDeps } from "./frame/controller";
import { MainWindow } from "./frame/MainWindow";
import { BarPage } from "./bar/BarPage";
import type { Host } from "./host";

// The developer pages load their own code only when asked for.
const SpikePage = lazy(() => import("./spike/DevPages").then((m) => ({ default: m.SpikePage })));
const ColourTestPage = lazy(() => import("./spike/DevPages").then((m) => ({ default: m.ColourTestPage })));

/** Which page this window shows, by the environment's `page`. */
export function App({
  env,
  frameDeps,
  onFrame,
  host,
}: {
  env: PageEnv;
  /** The bar page's way to the program. */
  host?: Host;
  frameDeps: () => FrameDeps;
  onFrame?: (frame: FrameController) => void;
}) {
  const [frame] = useState(() => {
    if (!isMainWindow(env)) return null;
    const f = new FrameController(frameDeps());
    onFrame?.(f);
    return f;
  });
  if (!frame && env.page === "bar" && host) return <BarPage host={host} />;
  if (!frame && host && (env.page === "spike" || env.page === "colortest")) {
    return (
      <Suspense fallback={null}>
        {env.page === "spike" ? <SpikePage host={host} env={env} /> : <ColourTestPage host={host} />}
      </Suspense>
    );
  }
  if (!frame) {
    // The mini bar and the developer pages come with their own screens.
    return <main className={`page-${env.page}`} data-testid={`page-${env.page}`} />;
  }
  return <MainWindow frame={frame} windows10={env.windows10} />;
}

export function isMainWindow(env: PageEnv): boolean {
  return !["bar", "spike", "colortest"].includes(env.page);
}
