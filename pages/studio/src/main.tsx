import { createRoot } from "react-dom/client";
import * as ipc from "../../shared/ipc";
import { Starting, Studio, type StudioServices } from "./App";
import { camLibrary } from "./library/cam";
import { Content } from "./shell/content";
import { Library } from "./library/library";
import { Prefs } from "./shell/prefs";
import { BrowserStore, openStudioDb } from "./library/stores";
import { FolderMode } from "./library/folder_mode";
import { pageSharing } from "./library/shared_index";
import { toast } from "./shell/toast";
import { exposeForAutomation } from "./automation";
import { MaskRule } from "./face_engine/mask_rule";
import { FaceFinder, trackerChoice } from "./face_engine/face_detect";
import { pinLoader } from "../../shared/face/landmarker";
import { svgDrawer } from "../../shared/svg_draw";
import { FaceBridge, KitStore } from "./face_engine/face_bridge";
import "./style.css";

async function start() {
  const root = createRoot(document.getElementById("root")!);
  root.render(<Starting />);
  const env = ipc.env();
  // Program mode: the program's environment carries the invoke key; a plain website has none.
  const program = env.invokeKey !== "";
  const invoke = program ? (command: string, args?: Record<string, unknown>) => ipc.invoke(command, args) : null;
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {
    storage = null;
  }
  const prefs = new Prefs(invoke, storage);
  const db = await openStudioDb();
  const browser = new BrowserStore(db);
  const library = new Library(browser, program ? camLibrary(toast) : null, undefined, pageSharing());
  await Promise.all([prefs.ready, library.load()]);
  // The folder road is a website's only: inside the program the library stays in the web view.
  const folders = program ? null : new FolderMode(library, browser, toast);
  if (folders) {
    library.beforeSave = () => folders.beforeSave();
    await folders.init();
  }
  const content = new Content(env.contentBase, {
    invoke,
    bar: statusBar(),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (h) => window.clearInterval(h as number),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  });
  const log = invoke ? (text: string) => void invoke("log_event", { text }).catch(() => {}) : null;
  if (log) svgDrawer(log);
  const rule = new MaskRule(prefs, log);
  const tracker = (window as unknown as { __QVSTUDIO_TRACKER?: unknown }).__QVSTUDIO_TRACKER;
  const choice = trackerChoice((p) => content.abs(p), program, tracker, window.location.origin);
  // Every load of a pinned folder's script (pictures, the live camera) is checked first.
  if (choice.integrity) pinLoader(choice.base, choice.integrity);
  const base = () => choice.base;
  const finder = new FaceFinder(base, env.test);
  const faces = program ? { bridge: new FaceBridge(rule, finder), kits: new KitStore(content.kit) } : null;
  if (env.test) exposeForAutomation({ finder });
  const services: StudioServices = { program, prefs, library, content, invoke, folders, storageOpened: browser.opened, openLink: (url) => ipc.invoke("open_link", { url }), rule, faces, finder, trackerBase: base, cpuOnly: env.test };
  root.render(<Studio services={services} />);
}

/** The fixed bar at the top centre while built-in pictures arrive. */
function statusBar() {
  let bar: HTMLDivElement | null = null;
  return {
    show(text: string) {
      if (!bar) {
        bar = document.createElement("div");
        bar.className = "content-bar";
        bar.setAttribute("role", "status");
        document.body.appendChild(bar);
      }
      bar.textContent = text;
    },
    hide() {
      bar?.remove();
      bar = null;
    },
  };
}

void start();
