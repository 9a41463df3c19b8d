import { createRoot } from "react-dom/client";
import { App, isMainWindow } from "./App";
import { pageEnv } from "./env";
import { connectHost, pageHost, type Host } from "./host";
import { pageLogger } from "./page_log";
import { enableAutomation, exposeForAutomation, realFrameDeps } from "./frame/services";
import { Nv12Converter } from "./pipeline/nv12_converter";
import type { FrameController } from "./frame/controller";
import { loadFonts, reloadOnContent, reportPageErrors, startSettings } from "./start";
import "./style.css";

async function start() {
  const env = pageEnv(window);
  if (env.test) {
    enableAutomation();
    exposeForAutomation({ Nv12Converter });
    // The automation mode may bring its own host (tests that run the page without the program).
    const outside = (window as unknown as { __qvcamHost?: Host }).__qvcamHost;
    if (outside) connectHost(outside);
  }
  const host = pageHost();
  reportPageErrors(host, env);
  const main = isMainWindow(env);
  const settings = await startSettings(host, main);
  reloadOnContent(host, env);
  if (main) loadFonts();
  const log = pageLogger(host);
  let frame: FrameController | null = null;
  const stallInfo = () => frame?.stallInfo() ?? "";
  createRoot(document.getElementById("root")!).render(
    <App
      env={env}
      frameDeps={() => realFrameDeps(host, log, settings, env, stallInfo)}
      onFrame={(f) => (frame = f)}
    />,
  );
}

void start();
