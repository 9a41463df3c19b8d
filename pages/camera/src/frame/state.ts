// The main window's state and what the frame controller is given: the webcam, the picture
// pipeline, timers and the host.

import type { Host } from "../host";
import type { Log } from "../page_log";
import type { PageEnv } from "../env";
import type { Look, SettingsStore } from "../settings";
import type { LoopInputs, Stats } from "../pipeline/picture_loop";
import type { Chosen, Resolution, StartOptions, WebcamDevice } from "../pipeline/webcam";
import type { Status } from "./status";
import type { Scene, Stamp, Stroke, Tool } from "../scene/record";
import type { PauseChoice, Rect, StageMode } from "../scene/stage_math";
import type { SlowNote } from "./watches";
import type { WorkInFlight } from "../work";

export interface MicState {
  muted: boolean;
  mics: { id: string; name: string }[];
  available: number;
  others: { id: string; name: string }[];
}

export interface WebcamView {
  stream: MediaStream | null;
  error: string | null;
  chosen: Chosen | null;
  devices?: WebcamDevice[];
  selectedDeviceId?: string | null;
  resolution?: Resolution;
  fps?: number;
}

export interface WebcamLike {
  readonly state: WebcamView;
  start(options?: StartOptions): Promise<void>;
  stop(): void;
  subscribe(watcher: (s: WebcamView) => void): () => void;
  dispose(): void;
  switchDevice?(id: string): Promise<void>;
  setResolution?(resolution: Resolution): Promise<void>;
  setFps?(fps: number): Promise<void>;
}

/** The side panel's tools, in rail order. */
export type ToolId = "props" | "draw" | "banner" | "camera" | "background" | "greenscreen" | "settings";

export interface PipelineLike {
  setStream(stream: MediaStream | null): void;
  refresh(): void;
  dispose(): void;
  pickColor?(x: number, y: number): { r: number; g: number; b: number } | null;
  snapshotPng?(): Promise<Blob>;
  /** The recording source: the composed picture at 30 a second (960x540 when light). */
  captureStream?(light: boolean): MediaStream;
  stopCapture?(): void;
  /** The compositor's loaded picture, or null (the first ask decodes it for `box`, see `Pictures.image`). */
  image?(src: string, box?: [number, number]): unknown;
  /** A picture's own size once decoded (the first ask decodes it for `box`), or null. */
  pictureSize?(src: string, box?: [number, number]): [number, number] | null;
  /** Whether the compositor has a picture, is loading it (or was never asked), or left it out. */
  pictureState?(src: string): "there" | "loading" | "left out";
  /** Her library's listing changed: its pictures found missing are asked for again. */
  libraryChanged?(): void;
  /** Saved looks: the small and the whole composed picture as JPEG data addresses, and preloading. */
  snapshot?(): Promise<string>;
  still?(): Promise<string>;
  preload?(srcs: string[]): void;
  /** Waits for the pictures, each decoded for the box it will be shown in where `boxes` tells it. */
  preloadReady?(srcs: string[], waitMs?: number, boxes?: ReadonlyMap<string, [number, number]>): Promise<void>;
  /** Landmarker warm-ups (a look switch, the Rewards button). */
  warmFace?(size?: number): Promise<unknown>;
  warmPose?(): Promise<unknown>;
  /** The hand worker's warm-up (finger fix switched on). */
  warmHands?(): Promise<number>;
  readonly face?: unknown;
  readonly shoulders?: unknown;
  /** The last webcam picture's size (the crop tool converts through it), null before the first. */
  readonly webcamSize?: { width: number; height: number } | null;
}

export interface DrawChoice {
  color: string;
  width: number;
  tool: Tool;
  stamp: Stamp;
}

export interface Frozen {
  id: string;
  name: string;
  at: number;
  /** This freeze muted the microphone (and so unmutes it when it ends). */
  mutedMic: boolean;
}

export interface FrameState {
  status: Status | null;
  settingUp: boolean;
  wanted: boolean;
  paused: boolean;
  frozen: Frozen | null;
  mutingNow: boolean;
  watching: boolean;
  mic: MicState;
  micNote: string | null;
  othersFailed: boolean;
  power: string;
  looks: Look[];
  keepOnTop: boolean;
  startWithWindows: boolean;
  webcam: WebcamView;
  stats: Stats | null;
  /** What the class sees; replaced whole by every edit. */
  scene: Scene;
  stageMode: StageMode;
  draw: DrawChoice;
  /** The stroke being drawn right now. */
  livePath: Stroke | null;
  /** The crop tool: a rectangle in picture pixels while cropping. */
  crop: { rect: Rect | null; keep169: boolean };
  pauseChoice: PauseChoice;
  /** The side panel's tool. */
  tool: ToolId;
  /** A recording runs (the recorder reports it). */
  recording: boolean;
  /** The slow computer note. */
  slowNote: SlowNote;
}

export interface FrameTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/**
 * Where the run state outlives a reload of the page (the reload on "content-ready"): a text, or
 * none. Gone when the window closes.
 */
export interface RunKeeper {
  read(): string | null;
  write(text: string | null): void;
}

export interface FrameDeps {
  host: Host;
  log: Log;
  settings: Pick<SettingsStore, "get" | "set" | "flush" | "looksFetch"> &
    Partial<Pick<SettingsStore, "makeBackup" | "loadBackup" | "lookStore" | "lookDrop" | "showLooks" | "saveNow" | "handOverFirst">>;
  env: Pick<PageEnv, "background" | "windows10">;
  webcam: WebcamLike;
  /** Builds the picture loop; an error means the picture cannot be handed over at all. */
  makePipeline(inputs: () => LoopInputs, onStats: (s: Stats | null) => void): PipelineLike;
  graphicsName(): string | null;
  timers: FrameTimers;
  now(): number;
  /** Keeps the freeze, the pause and the webcam wish over a reload of the page. */
  runKeeper?: RunKeeper;
  /** Keeps the whole live scene over the reload for downloaded pictures, read back once. */
  sceneKeeper?: RunKeeper;
  /** Where the teacher's work in flight is marked (the page's registry when not given). */
  work?: WorkInFlight;
}
