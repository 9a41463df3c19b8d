import { createRoot } from "react-dom/client";
import * as ipc from "../../shared/ipc";
import { App, isMainWindow } from "./App";
import { pageEnv } from "./env";
import { connectHost, pageHost, workingHost, type Host } from "./host";
import { pageLogger } from "./page_log";
import { svgDrawer } from "../../shared/svg_draw";
import { enableAutomation, exposeForAutomation, realFrameDeps } from "./frame/services";
import { Nv12Converter } from "./pipeline/nv12_converter";
import { Compositor } from "./pipeline/compositor";
import { clear_animations, register_animation } from "./catalogue/catalogue";
import { Masks } from "./face/masks";
import { LookBetter } from "./face/look_better";
import { startRecording } from "./recorder/recorder";
import type { FrameController } from "./frame/controller";
import { loadFonts, reloadOnContent, reportPageErrors, startSettings } from "./start";
import { pageWork } from "./work";
import "./style.css";

async function start() {
  const env = pageEnv(window);
  // The automation mode may bring its own host (tests that run the page without the program);
  // inside the program the page environment carries the invoke key and the wire module serves.
  const outside = env.test ? (window as unknown as { __qvcamHost?: Host }).__qvcamHost : undefined;
  if (env.test) {
    enableAutomation();
    exposeForAutomation({ Nv12Converter, Compositor, Masks, LookBetter, recorder: { startRecording }, animations: { register_animation, clear_animations } });
  }
  if (outside) connectHost(workingHost(outside, pageWork));
  else if (env.invokeKey) {
    connectHost(workingHost({ invoke: ipc.invoke, invokeRaw: ipc.invokeRaw, listen: ipc.listen, emit: ipc.emit, schemeUrl: ipc.schemeUrl }, pageWork));
  }
  const host = pageHost();
  reportPageErrors(host, env);
  const main = isMainWindow(env);
  const log = pageLogger(host);
  svgDrawer(log);
  // Pictures downloaded while the page starts are announced once: heard from the start, acted on
  // once the page is up.
  let pageUp!: () => void;
  let frame: FrameController | null = null;
  reloadOnContent(host, env, { work: pageWork, log, ready: new Promise<void>((r) => (pageUp = r)), beforeReload: () => frame?.keepScene() });
  try {
    const settings = await startSettings(host, main);
    if (main) loadFonts();
    const stallInfo = () => frame?.stallInfo() ?? "";
    createRoot(document.getElementById("root")!).render(
      <App
        env={env}
        host={host}
        frameDeps={() => realFrameDeps(host, log, settings, env, stallInfo)}
        onFrame={(f) => {
          frame = f;
          exposeForAutomation({ frame: f });
        }}
      />,
    );
  } finally {
    pageUp();
  }
}

void start();
