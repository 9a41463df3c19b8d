import { useState } from "react";
import type { PageEnv } from "./env";
import { FrameController, type FrameDeps } from "./frame/controller";
import { MainWindow } from "./frame/MainWindow";
import { BarPage } from "./bar/BarPage";
import type { Host } from "./host";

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
  if (!frame) {
    // The mini bar and the developer pages come with their own screens.
    return <main className={`page-${env.page}`} data-testid={`page-${env.page}`} />;
  }
  return <MainWindow frame={frame} windows10={env.windows10} />;
}

export function isMainWindow(env: PageEnv): boolean {
  return !["bar", "spike", "colortest"].includes(env.page);
}
