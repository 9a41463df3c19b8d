// The main window's run state: status, webcam rule, live/paused/frozen, microphone, tray and
// window commands. The view renders its state and calls its methods.

import { errorText, type Host } from "../host";
import type { Log } from "../page_log";
import type { Look, SettingsStore } from "../settings";
import type { LoopInputs } from "../pipeline/picture_loop";
import { keyColour } from "../panels/greenscreen";
import { barKey, type BarState } from "../bar/bridge";
import { WebcamSwitches, afterWebcamOpened, refocusWebcam, webcamLabel, type Chosen } from "../pipeline/webcam";
import { firstStatus, statusCommand } from "./status";
import { saveSnapshot } from "../recorder/recorder";
import { LookModel, lookStill } from "../looks/model";
import { SCENE_KEY, UndoStack, eraseAt, liveSceneText, loadScene, normaliseCropBox, readLiveScene, saveScene, startReward, type Prop, type RewardKind, type Scene, type Stroke } from "../scene/record";
import { propSquare } from "../pipeline/layers";
import {
  PAUSE_KEY,
  cropBoxOf,
  make169,
  pauseStill,
  readPauseChoice,
  startCropRect,
  type PauseChoice,
  type Rect,
  type StageMode,
} from "../scene/stage_math";
import { barAction, barStateOf } from "./mini_bar";
import { PropEdits } from "./prop_edits";
import { SlowReadings, TrackerWarmup, sceneDescription, trackerNeeds } from "./watches";
import { keptText, readKept, type KeptRun } from "./kept_run";
import type { DrawChoice, FrameDeps, FrameState, Frozen, MicState, PipelineLike, ToolId, WebcamLike, WebcamView } from "./state";
import { clamp } from "../plain";
import { pageWork, type Release, type WorkInFlight } from "../work";

export type * from "./state";

/** How long Quit and Restart wait for her last changes to be saved before ending anyway. */
const END_SAVE_WAIT_MS = 5000;
const NO_MIC: MicState = { muted: false, mics: [], available: 1, others: [] };

function keptLines(kept: KeptRun): string[] {
  const lines: string[] = [];
  if (kept.frozen) {
    const muted = kept.frozen.mutedMic ? "; its freeze muted the microphone" : "";
    lines.push(`page reloaded: still frozen on "${kept.frozen.name}"${muted}`);
  } else if (kept.paused) lines.push("page reloaded: still paused");
  if (kept.wanted === true) lines.push("page reloaded: the webcam stays wanted");
  if (kept.wanted === false) lines.push('page reloaded: the webcam stays off ("Turn camera off")');
  return lines;
}

function shortMicId(id: string): string {
  return id.length > 12 ? `${id.slice(0, 6)}..${id.slice(-4)}` : id;
}

/**
 * The picture a freeze shows the class: the look's still, else its small picture; none when it
 * has neither (or the looks are not read yet), and the class then sees the pause picture.
 */
export function frozenStill(s: Pick<FrameState, "frozen" | "looks">): string | null {
  return s.frozen ? lookStill(s.looks.find((l) => l.id === s.frozen!.id)) : null;
}

export class FrameController {
  state: FrameState;
  private readonly watchers = new Set<(s: FrameState) => void>();
  private readonly cleanups: (() => void)[] = [];
  private pipeline: PipelineLike | null = null;
  private ruleWas = false;
  private retry: unknown = null;
  private lastChosen: Chosen | null = null;
  private lastStream: MediaStream | null = null;
  private preview: HTMLCanvasElement | null = null;
  private disposed = false;
  /** What the tray was last told; none yet, since a reloaded page cannot know what it shows. */
  private trayKey: string | null = null;
  /** The tray is told once the microphone's state is known (its first answer or failure). */
  private trayReady = false;
  /** The run state kept from before a reload of the page. */
  private readonly kept: KeptRun | null;
  /** Whether the scene on the picture came back whole from before a reload of the page. */
  private readonly keptScene: boolean;
  private sceneSave: unknown = null;
  private readonly work: WorkInFlight;
  /** A scene change waiting for its save, and a stroke being drawn: work a reload must not cut. */
  private sceneUnsaved: Release | null = null;
  private drawing: Release | null = null;
  private readonly slowReadings = new SlowReadings();
  private readonly warmup: TrackerWarmup;
  /** The scene's description last told to the log, the latest one, and the timer that tells it. */
  private described: string;
  private describing: string;
  private describeTimer: unknown = null;

  constructor(private readonly deps: FrameDeps) {
    this.kept = readKept(deps.runKeeper?.read() ?? null, deps.now(), Date.now());
    const liveScene = readLiveScene(deps.sceneKeeper?.read());
    this.keptScene = liveScene !== null;
    this.work = deps.work ?? pageWork;
    this.state = {
      status: null,
      settingUp: false,
      wanted: this.kept?.wanted ?? !deps.env.background,
      paused: this.kept?.paused ?? false,
      frozen: this.kept?.frozen ?? null,
      mutingNow: false,
      watching: false,
      mic: NO_MIC,
      micNote: null,
      othersFailed: false,
      power: "power throttling: not asked yet",
      looks: [],
      keepOnTop: deps.settings.get("qvcam.onTop") === "true",
      startWithWindows: false,
      webcam: deps.webcam.state,
      stats: null,
      scene: liveScene ?? loadScene(deps.settings.get(SCENE_KEY)),
      stageMode: "move",
      draw: { color: "#ef4444", width: 3, tool: "pen", stamp: "star" },
      livePath: null,
      crop: { rect: null, keep169: false },
      pauseChoice: readPauseChoice(deps.settings.get(PAUSE_KEY)),
      tool: "props",
      recording: false,
      slowNote: "hidden",
    };
    this.described = this.describing = sceneDescription(this.state.scene);
    this.warmup = new TrackerWarmup(
      () => ({
        warmFace: this.warmFace ? () => this.warmFace!() : null,
        warmShoulders: this.warmShoulders,
        log: deps.log,
        now: deps.now,
        setTimeout: (fn, ms) => deps.timers.setTimeout(fn, ms),
        clearTimeout: (h) => deps.timers.clearTimeout(h),
      }),
      deps.now(),
    );
    this.warmup.update(trackerNeeds(this.state.scene, []));
    this.switches = new WebcamSwitches(deps.host, deps.settings, deps.log);
    // A save that must carry everything (the page's end, a backup) takes the waiting scene first.
    const handOff = deps.settings.handOverFirst?.(() => this.flushScene());
    if (handOff) this.cleanups.push(handOff);
    this.props = new PropEdits({
      host: deps.host,
      settings: deps.settings,
      updateScene: (change) => this.updateScene(change),
      scene: () => this.state.scene,
      setStageMode: (mode) => this.setStageMode(mode),
    });
    this.lookModel = new LookModel({
      store: deps.settings,
      timers: deps.timers,
      now: () => Date.now(),
      console: (t) => globalThis.console.warn(t),
      log: deps.log,
      work: this.work,
    });
    this.lookModel.subscribe((v) => {
      if (v.looks !== this.state.looks) this.setLooks(v.looks);
    });
  }

  /** The saved looks (the strip, the mini bar and F9 read the list from the state). */
  readonly lookModel: LookModel;

  /** The picture pipeline, for the looks' pictures. */
  get picture(): PipelineLike | null {
    return this.pipeline;
  }

  /** Warm-ups of the face and shoulder landmarkers ahead of a look switch, once the trackers are wired. */
  warmFace: ((size?: number) => Promise<unknown>) | null = null;
  warmShoulders: (() => Promise<unknown>) | null = null;
  private rewardsWarmed = false;

  /** Opening the rewards menu: once per page, one small face detection ("great" and stickers keep off the face). */
  warmForRewards(): void {
    if (this.rewardsWarmed || !this.warmFace) return;
    this.rewardsWarmed = true;
    void this.warmFace(64).catch(() => {});
  }

  /** The webcam panel's and settings panel's switches. */
  readonly switches: WebcamSwitches;

  get log(): (text: string) => void {
    return this.deps.log;
  }

  get webcam(): WebcamLike {
    return this.deps.webcam;
  }

  get host(): Host {
    return this.deps.host;
  }

  setting(key: string): string | undefined {
    return this.deps.settings.get(key);
  }

  setSetting(key: string, value: string): void {
    this.deps.settings.set(key, value);
  }

  /** Saves the settings now; false when that save failed. */
  saveSettingsNow(): Promise<boolean> {
    const { settings } = this.deps;
    return settings.saveNow ? settings.saveNow() : settings.flush().then(() => true);
  }

  /** Shows a tool in the side panel: the pen is on with Draw and off with every other tool. */
  openTool(tool: ToolId): void {
    this.setStageMode(tool === "draw" ? "draw" : "move");
    if (tool !== this.state.tool) this.update({ tool });
  }

  /** Warms up the hand tracker once in advance (the cut-out brings it); answers its first reading's time. */
  warmHands: (() => Promise<number>) | null = null;




  /** Clear all: the drawing goes onto the undo history first. */
  clearDrawing(): void {
    if (this.state.scene.paths.length === 0) return;
    this.undo.push(this.state.scene.paths);
    this.updateScene((s) => ({ ...s, paths: [] }));
  }

  setRecording(recording: boolean): void {
    this.update({ recording });
  }

  /** Stores a settings backup (flushing first); answers the command's answer. */
  makeBackup(): Promise<unknown> {
    if (!this.deps.settings.makeBackup) return Promise.reject(new Error("backups are not available"));
    return this.deps.settings.makeBackup();
  }

  /** Restores a parsed backup and restarts the program. */
  loadBackup(backup: unknown): Promise<void> {
    if (!this.deps.settings.loadBackup) return Promise.reject(new Error("backups are not available"));
    return this.deps.settings.loadBackup(backup);
  }

  /** Props on the picture: stamping, drops, clearing and the worn pictures' stored sizes. */
  readonly props: PropEdits;

  /** Earlier drawing lists for undo. */
  readonly undo = new UndoStack();


  /** Adds a finished stroke, keeping the drawings before it for undo. */
  addStroke(stroke: Stroke): void {
    this.undo.push(this.state.scene.paths);
    this.updateScene((s) => ({ ...s, paths: [...s.paths, stroke] }));
  }

  /**
   * The eraser at a point of a gesture: removes the strokes hit along the pointer's path from the
   * gesture's last point (a quick sweep crosses lines between two pointer events). The drawings
   * from before the gesture go onto the undo history once, when it first erases something.
   */
  eraseAt(point: { x: number; y: number }, tolerance: number, gesture: { before: Stroke[] | null; last?: { x: number; y: number } }): void {
    const s = this.state.scene;
    const from = gesture.last ?? point;
    gesture.last = point;
    const steps = Math.max(1, Math.ceil(Math.hypot(point.x - from.x, point.y - from.y) / Math.max(1, tolerance)));
    let paths = s.paths;
    for (let i = 1; i <= steps; i++) {
      const t = i / steps;
      paths = eraseAt(paths, { x: from.x + (point.x - from.x) * t, y: from.y + (point.y - from.y) * t }, tolerance);
    }
    if (paths === s.paths) return;
    if (gesture.before) this.undo.push(gesture.before);
    gesture.before = null;
    this.updateScene((sc) => ({ ...sc, paths }));
  }

  undoDrawing(): void {
    const paths = this.undo.undo();
    if (paths) this.updateScene((s) => ({ ...s, paths }));
  }



  /** Her library's listing changed: the stage asks again for its pictures found missing. */
  libraryChanged(): void {
    this.pipeline?.libraryChanged?.();
  }

  pictureSize(prop: Prop): [number, number] | null {
    // The picture's own size: its bitmap is scaled to its box, its sides rounded. Asked before the
    // compositor drew it, it is decoded for the prop's box as the compositor would.
    const box = propSquare(prop, null);
    if (this.pipeline?.pictureSize) return this.pipeline.pictureSize(prop.src, box);
    const img = this.pipeline?.image?.(prop.src, box) as { width?: number; height?: number } | null | undefined;
    return img && img.width ? [img.width, img.height ?? 0] : null;
  }

  get face(): unknown {
    return this.pipeline?.face ?? null;
  }

  get shoulders(): unknown {
    return this.pipeline?.shoulders ?? null;
  }

  startReward(kind: RewardKind): void {
    this.updateScene((s) => ({ ...s, reward: startReward(s.reward, kind, Date.now()) }));
  }

  setRewardText(text: string): void {
    this.updateScene((s) => ({ ...s, reward: { ...s.reward, text: text.slice(0, 40) } }));
  }

  toggleMirror(): void {
    this.updateScene((s) => ({ ...s, mirror: !s.mirror }));
  }

  openStudio(): void {
    this.invoke("studio_open").catch(() => {});
  }

  /** Saves the composed picture into the library's Snapshots folder; answers its relative path. */
  saveSnapshot(): Promise<string> {
    return this.work.run("snapshot save", async () => {
      const path = await saveSnapshot(await this.snapshotPng(), this.deps.host);
      this.deps.log(`snapshot saved: ${path}`);
      return path;
    });
  }

  /** What the page recorder uses of the page. */
  recorderDeps(): { host: Host; settings: Pick<SettingsStore, "get" | "set">; log: Log } {
    return { host: this.deps.host, settings: this.deps.settings, log: this.deps.log };
  }

  /** The recording source, or null before the picture runs. */
  captureStream(): MediaStream | null {
    return this.pipeline?.captureStream?.(this.deps.settings.get("qvcam.lightRecording") === "1") ?? null;
  }

  stopCapture(): void {
    this.pipeline?.stopCapture?.();
  }

  showInFolder(path: string): Promise<unknown> {
    return this.invoke("library_open", { path });
  }

  /** The stage's mode; cropping starts from the current crop box and leaving it clears the rectangle. */
  setStageMode(mode: StageMode): void {
    if (mode === this.state.stageMode) return;
    const crop = { ...this.state.crop, rect: mode === "crop" ? startCropRect(this.state.scene, this.webcamSize()) : null };
    this.update({ stageMode: mode, crop, livePath: null });
  }

  /** The webcam picture's size the picture loop last drew: the crop rectangle lies over it. */
  private webcamSize(): { width: number; height: number } | null {
    return this.pipeline?.webcamSize ?? null;
  }

  setCrop(crop: { rect: Rect | null; keep169: boolean }): void {
    this.update({ crop });
  }

  /** Keep 16:9: turning it on reshapes the current box at once. */
  setKeep169(keep169: boolean): void {
    const rect = this.state.crop.rect;
    this.update({ crop: { rect: keep169 && rect ? make169(rect) : rect, keep169 } });
  }

  /** Done: the rectangle becomes the crop box with zoom 1 and no pan, and the stage moves things again. */
  cropDone(): void {
    const rect = this.state.crop.rect;
    if (rect) {
      const box = normaliseCropBox(cropBoxOf(rect, this.state.scene.mirror, this.webcamSize()));
      this.updateScene((s) => ({ ...s, cropBox: box, zoom: 1, panX: 0, panY: 0 }));
    }
    this.setStageMode("move");
  }

  setLivePath(livePath: Stroke | null): void {
    this.update({ livePath });
  }

  setDraw(change: Partial<DrawChoice>): void {
    this.update({ draw: { ...this.state.draw, ...change } });
  }

  /** The webcam colour under a picture point becomes the key colour. */
  pickKey(x: number, y: number): void {
    const c = this.pipeline?.pickColor?.(x, y);
    if (c) this.updateScene((s) => ({ ...s, ...keyColour(c) }));
    // One click picks; the stage moves things again.
    this.setStageMode("move");
  }

  snapshotPng(): Promise<Blob> {
    if (!this.pipeline?.snapshotPng) return Promise.reject(new Error("the picture is not ready"));
    return this.pipeline.snapshotPng();
  }

  setPauseChoice(choice: PauseChoice): void {
    this.deps.settings.set(PAUSE_KEY, JSON.stringify(choice));
    this.update({ pauseChoice: choice });
    this.pipeline?.refresh();
  }

  /** The one way to edit the scene: panels, the stage and looks all go through here. */
  updateScene(change: (scene: Scene) => Scene): void {
    const before = this.state.scene;
    const scene = change(before);
    if (scene === before) return;
    this.update({ scene });
    if (scene.props !== before.props) this.props.rememberFaceZoom(scene.props);
    // Stored 400 ms after the last change, so a drag stores its end, not each step.
    if (this.sceneSave !== null) this.deps.timers.clearTimeout(this.sceneSave);
    this.sceneUnsaved ??= this.work.begin("scene save");
    this.sceneSave = this.deps.timers.setTimeout(() => {
      this.sceneSave = null;
      this.storeScene();
    }, 400);
  }

  /** Hands the scene waiting for its 400 ms to the settings now. */
  flushScene(): void {
    if (this.sceneSave === null) return;
    this.deps.timers.clearTimeout(this.sceneSave);
    this.sceneSave = null;
    this.storeScene();
  }

  /** The settings store carries the scene on from here (its own save is work in flight too). */
  private storeScene(): void {
    saveScene(this.state.scene, (k, v) => this.deps.settings.set(k, v));
    this.sceneUnsaved?.();
    this.sceneUnsaved = null;
  }

  subscribe(watcher: (s: FrameState) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private update(change: Partial<FrameState>): void {
    const before = this.state;
    this.state = { ...before, ...change };
    if (before.scene !== this.state.scene || before.looks !== this.state.looks) this.sceneOrLooksChanged();
    this.sendTrayState();
    if (before.paused !== this.state.paused || before.frozen !== this.state.frozen) this.pipeline?.refresh();
    if (before.paused !== this.state.paused || before.frozen !== this.state.frozen || before.wanted !== this.state.wanted) this.keepRun();
    if ((before.livePath === null) !== (this.state.livePath === null)) {
      this.drawing?.();
      this.drawing = this.state.livePath ? this.work.begin("drawing", "when she acts") : null;
    }
    this.applyWebcamRule();
    this.sendBarState();
    for (const w of [...this.watchers]) w(this.state);
  }

  private sceneOrLooksChanged(): void {
    const { scene, looks } = this.state;
    this.warmup.update(trackerNeeds(scene, looks));
    const description = sceneDescription(scene);
    if (description === this.describing) return;
    this.describing = description;
    if (this.describeTimer !== null) this.deps.timers.clearTimeout(this.describeTimer);
    this.describeTimer = null;
    // A slider moved and brought back before the pause tells the log nothing new.
    if (description === this.described) return;
    this.describeTimer = this.deps.timers.setTimeout(() => {
      this.describeTimer = null;
      this.described = description;
      this.deps.log(description);
    }, 600);
  }

  /** A new pipeline reading (none while no webcam runs); five slow ones in a row show the note. */
  private onStats(stats: FrameState["stats"]): void {
    if (stats && this.state.slowNote === "hidden") {
      const line = this.slowReadings.reading(stats, this.state.scene.remove);
      if (line) {
        this.deps.log(line);
        this.update({ stats, slowNote: "shown" });
        return;
      }
    }
    this.update({ stats });
  }

  /** The slow computer note's "Turn room removal off". */
  slowNoteRemovalOff(): void {
    this.updateScene((s) => ({ ...s, remove: "off" }));
    this.update({ slowNote: "dismissed" });
    this.deps.log("very slow PC note: turned Remove my room off");
  }

  /** The slow computer note's "Keep Automatic". */
  slowNoteKeep(): void {
    this.update({ slowNote: "dismissed" });
  }

  // --- the mini bar ---

  private barKeySent: string | null = null;
  private barLast: BarState | null = null;

  barState(): BarState {
    return barStateOf(this.state);
  }

  /** Sends "bar-state" to the bar only when something it shows changed. */
  private sendBarState(): void {
    if (this.state.status?.state !== "on") return;
    const state = this.barState();
    const key = barKey(state);
    this.barLast = state;
    if (key === this.barKeySent) return;
    this.barKeySent = key;
    this.deps.host.emit("bar-state", state, "bar").catch(() => {});
  }

  private onBarHello(): void {
    if (this.barLast) this.deps.host.emit("bar-state", this.barLast, "bar").catch(() => {});
  }

  /** The bar's buttons act as the main window's own. */
  onBarAction(payload: unknown): Promise<void> {
    return barAction(this, payload);
  }

  /** The recorder's start-or-stop, when one is wired. */
  onRecordAsked: (() => void) | null = null;

  private get invoke() {
    return this.deps.host.invoke.bind(this.deps.host);
  }

  /** The main window's first render: ask, listen and poll. */
  async start(): Promise<void> {
    const { host, timers, webcam } = this.deps;
    const listen = (event: string, fn: (p: unknown) => void) => this.cleanups.push(host.listen(event, fn));

    this.cleanups.push(webcam.subscribe((s) => this.onWebcam(s)));
    try {
      const pipeline = this.deps.makePipeline(
        () => this.loopInputs(),
        (stats) => this.onStats(stats),
      );
      this.pipeline = pipeline;
      if (pipeline.warmFace) this.warmFace = (size) => pipeline.warmFace!(size);
      if (pipeline.warmPose) this.warmShoulders = () => pipeline.warmPose!();
      if (pipeline.warmHands) this.warmHands = () => pipeline.warmHands!();
    } catch (e) {
      this.deps.log(`the picture cannot be handed to the camera: ${errorText(e)}`);
    }

    const sleeper = { sleep: (ms: number) => new Promise<void>((r) => timers.setTimeout(r, ms)) };
    void firstStatus(host, sleeper).then((status) => !this.disposed && this.update({ status }));

    this.invoke<boolean>("get_start_with_windows").then(
      (on) => this.update({ startWithWindows: on === true }),
      () => {},
    );
    this.invoke("set_keep_on_top", { on: this.state.keepOnTop }).catch(() => {});

    for (const line of this.kept ? keptLines(this.kept) : []) this.deps.log(line);
    if (this.keptScene) {
      const { props, paths, effects } = this.state.scene;
      this.deps.log(`page reloaded: the picture stays as the class saw it (${props.length} props, ${paths.length} drawings, ${effects.length} effects)`);
    }
    // Read back once: a later reload of another kind starts from the stored scene.
    this.deps.sceneKeeper?.write(null);

    const renderer = this.deps.graphicsName();
    this.deps.log(renderer ? `graphics: ${renderer}` : "graphics: no WebGL2 (the cut-out may be slow)");

    this.invoke<{ watching: boolean }>("camera_demand").then(
      (a) => this.onDemand(a?.watching === true),
      () => {},
    );
    listen("camera-demand", (p) => this.onDemand((p as { watching?: unknown })?.watching === true));
    listen("tray-toggle-pause", () => this.onTrayPause());

    const pollMic = () =>
      this.invoke<MicState>("mic_state").then(
        (m) => this.setMic(m),
        () => this.trayKnown(),
      );
    const pollPower = () =>
      this.invoke<string>("power_throttle").then(
        (t) => typeof t === "string" && this.update({ power: t }),
        () => {},
      );
    void pollMic();
    void pollPower();
    const micTimer = timers.setInterval(() => void pollMic(), 3000);
    const powerTimer = timers.setInterval(() => void pollPower(), 3000);
    this.cleanups.push(() => timers.clearInterval(micTimer), () => timers.clearInterval(powerTimer));
    listen("mic-changed", (m) => this.setMic(m as MicState));
    listen("hotkey-f9", () => void this.onF9());
    listen("bar-action", (p) => void this.onBarAction(p).catch(() => {}));
    listen("bar-hello", () => this.onBarHello());

    void this.lookModel.load();
  }

  dispose(): void {
    this.disposed = true;
    this.cleanups.splice(0).forEach((c) => c());
    if (this.retry !== null) this.deps.timers.clearTimeout(this.retry);
    this.flushScene();
    this.drawing?.();
    this.warmup.dispose();
    if (this.describeTimer !== null) this.deps.timers.clearTimeout(this.describeTimer);
    this.lookModel.dispose();
    this.deps.webcam.dispose();
    this.pipeline?.dispose();
  }

  setPreview(canvas: HTMLCanvasElement | null): void {
    this.preview = canvas;
  }

  loopInputs(): LoopInputs {
    const s = this.state;
    const still = frozenStill(s);
    // Frozen with no picture to show (a look file without one, or the looks not read yet after a
    // reload): the class sees the pause picture, never the live one while the page says "Frozen".
    const hidden = s.frozen !== null && !still;
    // While cropping the class sees the whole webcam picture, so the teacher can choose from all of it.
    const scene = s.stageMode === "crop" ? { ...s.scene, cropBox: null, zoom: 1, panX: 0, panY: 0 } : s.scene;
    const lookBetter = Number(this.deps.settings.get("qvcam.lookbetter") ?? 0);
    return {
      paused: s.paused || hidden,
      frozen: s.frozen && still ? { kind: "image", src: still, caption: false } : null,
      pauseScreen: pauseStill(s.pauseChoice, s.looks),
      freezable: s.looks.map(lookStill).filter((src): src is string => src !== null),
      scene,
      livePath: s.livePath,
      lookBetter: Number.isFinite(lookBetter) ? clamp(lookBetter, 0, 80) : 0,
      preview: this.preview,
      quality: this.deps.settings.get("qvcam.quality"),
      cutEngine: this.deps.settings.get("qvcam.cutEngine"),
      onPersonBack: () => this.personBack(),
    };
  }

  // --- status screens ---

  async setUp(): Promise<void> {
    this.update({ settingUp: true });
    const status = await statusCommand(this.deps.host, "set_up");
    this.update({ settingUp: false, status });
  }

  async tryAgain(): Promise<void> {
    this.update({ status: await statusCommand(this.deps.host, "turn_on") });
  }

  // --- the webcam rule ---

  private get ruleHolds(): boolean {
    const s = this.state;
    return s.status?.state === "on" && s.wanted && !s.paused;
  }

  private startWebcam(): void {
    void this.deps.webcam.start({
      deviceId: this.deps.settings.get("qvcam.webcam") ?? null,
      name: this.deps.settings.get("qvcam.webcamName") ?? null,
    });
  }

  private applyWebcamRule(): void {
    const holds = this.ruleHolds;
    if (holds === this.ruleWas) return;
    this.ruleWas = holds;
    if (holds) {
      this.deps.log("webcam on");
      this.startWebcam();
      return;
    }
    if (this.retry !== null) {
      this.deps.timers.clearTimeout(this.retry);
      this.retry = null;
    }
    if (this.state.status?.state === "on") {
      this.deps.log(
        this.state.paused ? "webcam off: paused by the teacher" : 'webcam off: waiting for a class or "Turn camera on" (light off)',
      );
    }
    this.deps.webcam.stop();
  }

  private onWebcam(w: WebcamView): void {
    if (w.stream !== this.lastStream) {
      this.lastStream = w.stream;
      this.pipeline?.setStream(w.stream);
    }
    if (w.chosen && w.chosen !== this.lastChosen) {
      this.lastChosen = w.chosen;
      void afterWebcamOpened(w.chosen, this.deps.host, this.deps.settings, this.deps.log, this.deps.timers);
    }
    if (w.error && this.ruleHolds && this.retry === null) {
      this.deps.log(`webcam problem: ${w.error} - trying again in 5 s`);
      this.retry = this.deps.timers.setTimeout(() => {
        this.retry = null;
        if (this.ruleHolds) this.startWebcam();
      }, 5000);
    }
    this.update({ webcam: w });
  }

  private onDemand(watching: boolean): void {
    if (watching && !this.state.wanted) {
      this.deps.log("first class app asked for a picture: webcam on");
      this.update({ watching, wanted: true });
      return;
    }
    this.update({ watching });
  }

  turnCameraOn(): void {
    this.deps.log('webcam on: the teacher clicked "Turn camera on"');
    this.update({ wanted: true });
  }

  turnCameraOff(): void {
    this.deps.log('webcam off: the teacher clicked "Turn camera off"');
    this.update({ wanted: false });
  }

  /** The frame's answer to a person who came back in front of the webcam. */
  personBack(): void {
    const label = webcamLabel(this.state.webcam);
    if (label) void refocusWebcam(label, this.deps.host, this.deps.log);
  }

  // --- pause, freeze and live ---

  togglePause(): void {
    if (this.state.frozen) {
      void this.goLive("Resume");
      return;
    }
    const paused = !this.state.paused;
    this.deps.log(paused ? 'Pause pressed: class sees "Be right back"' : "Resume pressed");
    this.update({ paused });
  }

  async freeze(look: Look): Promise<void> {
    const wasFrozen = this.state.frozen !== null;
    const name = look.name ?? look.id;
    this.deps.log(`freeze: "${name}" (${this.freezeSeen(look)})`);
    const muteNow = !wasFrozen && !this.state.mic.muted;
    const frozen: Frozen = { id: look.id, name, at: this.deps.now(), mutedMic: muteNow || (this.state.frozen?.mutedMic ?? false) };
    this.update({ paused: false, frozen, mutingNow: muteNow });
    if (!muteNow) return;
    try {
      // A freeze mutes like the Mute button, note included; what it did not mute it will not unmute.
      const mic = await this.micSet(true, "freeze");
      if (!mic?.muted && this.state.frozen) this.update({ frozen: { ...this.state.frozen, mutedMic: false } });
    } finally {
      this.update({ mutingNow: false });
    }
  }

  /** What the class sees on a freeze on this look, as the freeze's log line says it. */
  private freezeSeen(look: Look): string {
    const still = lookStill(look);
    if (!still) return "the look has no picture: class sees the pause picture";
    const older = look.still ? "" : "; small picture: an older look";
    const state = this.pipeline?.pictureState?.(still) ?? "there";
    if (state === "left out") return `its picture cannot be drawn: class sees the pause picture${older}`;
    if (state === "loading") return `class sees the pause picture until this still has loaded${older}`;
    return `class sees this still${older}`;
  }

  async goLive(reason: string): Promise<void> {
    const frozen = this.state.frozen;
    if (!frozen) return;
    this.deps.log(`live again (${reason}) after ${((this.deps.now() - frozen.at) / 1000).toFixed(1)} s frozen`);
    this.update({ frozen: null });
    if (frozen.mutedMic) await this.micSet(false, "freeze ended");
  }

  async onF9(): Promise<void> {
    if (this.state.frozen) return this.goLive("F9");
    const first = this.state.looks[0];
    if (!first) {
      this.deps.log("F9 pressed: no look saved yet, nothing to freeze on");
      return;
    }
    return this.freeze(first);
  }

  onTrayPause(): void {
    if (this.state.frozen) void this.goLive("tray menu");
    else this.togglePause();
  }

  /** The list of looks changed; a frozen look that is gone ends the freeze. */
  setLooks(looks: Look[]): void {
    this.update({ looks });
    this.deps.settings.showLooks?.(looks);
    // A freeze shows at once when every look's picture is already there.
    this.pipeline?.preload?.(looks.map(lookStill).filter((src): src is string => src !== null));
    if (this.state.frozen && !looks.some((l) => l.id === this.state.frozen!.id)) void this.goLive("the look was deleted");
  }

  // --- microphone ---

  private setMic(m: MicState | null | undefined): void {
    if (!m || typeof m !== "object" || !Array.isArray(m.mics) || !Array.isArray(m.others)) return;
    const before = this.state.mic.others.map((o) => o.name).join(", ");
    const now = m.others.map((o) => o.name).join(", ");
    if (now !== before && m.others.length > 0) this.deps.log(`microphone muted in Windows, shown in the app: ${now}`);
    this.trayReady = true;
    this.update({ mic: m });
  }

  /** The microphone could not be asked: the tray is told what the page knows. */
  private trayKnown(): void {
    if (this.trayReady) return;
    this.trayReady = true;
    this.sendTrayState();
  }

  /**
   * Keeps the whole live scene for the reload about to happen: the stored one leaves out what is
   * on the picture only for this lesson (props, drawings, effects, a running clock).
   */
  keepScene(): void {
    this.deps.sceneKeeper?.write(liveSceneText(this.state.scene));
  }

  /** The freeze, the pause and a webcam wish other than the starting one outlive a reload of the page. */
  private keepRun(): void {
    const { frozen, paused, wanted } = this.state;
    const kept = wanted === !this.deps.env.background ? { frozen, paused } : { frozen, paused, wanted };
    this.deps.runKeeper?.write(keptText(kept, this.deps.now(), Date.now()));
  }

  private muteFailed(e: unknown): void {
    this.update({ micNote: `Your microphone could not be muted. Use the mute button in your class app now. (${errorText(e)})` });
    this.deps.log(`mute failed: ${errorText(e)}`);
  }

  /** Every `mic_set`: the note cleared first, then the answer's state and note; the answer, or null on failure. */
  private async micSet(mute: boolean, why: string): Promise<MicState | null> {
    this.update({ micNote: null });
    try {
      const mic = await this.invoke<MicState>("mic_set", { mute, why });
      this.setMic(mic);
      if (mute && !mic.muted) {
        this.update({
          micNote: mic.available === 0 ? "No microphone is switched on in Windows." : "Your microphone is already muted in Windows.",
        });
      }
      return mic;
    } catch (e) {
      this.muteFailed(e);
      return null;
    }
  }

  async toggleMute(why = "Mute button"): Promise<void> {
    if (this.state.frozen?.mutedMic) this.update({ frozen: { ...this.state.frozen, mutedMic: false } });
    await this.micSet(!this.state.mic.muted, why);
  }

  async switchOthersOn(): Promise<void> {
    try {
      const mic = await this.invoke<MicState>("mic_unmute_others");
      this.setMic(mic);
      this.update({ othersFailed: mic.others.length > 0 });
    } catch {
      this.update({ othersFailed: true });
    }
  }

  /** Tells the tray whenever frozen or muted changes, and once the page knows both after its start. */
  private sendTrayState(): void {
    if (!this.trayReady) return;
    const s = this.state;
    const tray = { frozen: s.frozen !== null, muted: s.mic.muted || s.mic.others.length > 0 };
    const key = JSON.stringify(tray);
    if (key === this.trayKey) return;
    this.trayKey = key;
    this.invoke("tray_state", tray).catch(() => {});
  }

  /** Extra text for the picture loop's stall reports. */
  stallInfo(): string {
    const mics = this.state.mic.mics.map((m) => `${m.name} (${shortMicId(m.id)})`).join(", ") || "none";
    return `${this.state.power}; microphones: ${mics}${this.state.mic.muted ? " (muted)" : ""}`;
  }

  // --- window commands ---

  setKeepOnTop(on: boolean): void {
    this.deps.settings.set("qvcam.onTop", on ? "true" : "false");
    this.update({ keepOnTop: on });
    this.invoke("set_keep_on_top", { on }).catch(() => {});
  }

  async setStartWithWindows(on: boolean): Promise<void> {
    try {
      const now = await this.invoke<boolean>("set_start_with_windows", { on });
      this.update({ startWithWindows: now === true });
    } catch {
      // the shown state stays as it was
    }
  }

  toggleBar(): void {
    this.invoke("bar_toggle", { why: "the Bar button" }).catch(() => {});
  }

  openLogFolder(): Promise<unknown> {
    return this.invoke("open_log_folder");
  }

  quit(): Promise<unknown> {
    return this.endWith("quit_app");
  }

  restart(): Promise<unknown> {
    return this.endWith("restart_app");
  }

  /**
   * The program ends: her last changes (the waiting scene with them) are saved first. A save that
   * never answers must not keep Quit from working, so the wait is bounded.
   */
  private async endWith(command: "quit_app" | "restart_app"): Promise<unknown> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([
      this.deps.settings.flush(),
      new Promise((done) => (timer = setTimeout(done, END_SAVE_WAIT_MS))),
    ]);
    clearTimeout(timer);
    return this.invoke(command);
  }
}
