// Webcam choice and capture: opens the teacher's real webcam, never our own virtual camera
// and, when there is a choice, no other virtual camera either.

import { errorText, type Host } from "../host";
import { own_entry, put_entry } from "../plain";

export interface WebcamDevice {
  deviceId: string;
  label: string;
}

export type ChoiceRule = "saved" | "name" | "real" | "any";

export interface Chosen {
  deviceId: string;
  label: string;
  rule: ChoiceRule;
}

export type Resolution = "480p" | "720p" | "1080p";
const SIZES: Record<Resolution, [number, number]> = { "480p": [640, 480], "720p": [1280, 720], "1080p": [1920, 1080] };

const VIRTUAL = /manycam|\bobs\b|virtual|snap camera|xsplit|splitcam|e2esoft|unity ?video ?capture/i;

export const isOwnCamera = (label: string): boolean => label.startsWith("Brindlemoss Cam");
export const isVirtualCamera = (label: string): boolean => isOwnCamera(label) || VIRTUAL.test(label);

/** The label without a trailing USB id such as "(046d:0825)", trimmed and lower-cased. */
export function nameForm(label: string): string {
  return label
    .replace(/\s*\(\s*[0-9a-f]{4}:[0-9a-f]{4}\s*\)\s*$/i, "")
    .trim()
    .toLowerCase();
}

export function chooseWebcam(
  devices: readonly WebcamDevice[],
  savedId?: string | null,
  savedName?: string | null,
): { device: WebcamDevice; rule: ChoiceRule } | null {
  const byId = savedId ? devices.find((d) => d.deviceId === savedId) : undefined;
  if (byId) return { device: byId, rule: "saved" };
  if (savedName) {
    const byName =
      devices.find((d) => d.label === savedName) ?? devices.find((d) => nameForm(d.label) === nameForm(savedName));
    if (byName) return { device: byName, rule: "name" };
  }
  const real = devices.find((d) => !isVirtualCamera(d.label));
  if (real) return { device: real, rule: "real" };
  if (savedId || savedName) return null;
  return devices.length > 0 ? { device: devices[0], rule: "any" } : null;
}

export const WEBCAM_STOPPED =
  "Your webcam stopped. Check that it is plugged in and that no other app is using it. Brindlemoss Cam finds it again by itself.";

const FAILURE_TEXTS: [string[], string][] = [
  [
    ["NotAllowedError", "SecurityError"],
    'Windows is blocking the webcam. Open Windows Settings > Privacy (on Windows 11: Privacy & security) > Camera and turn on "Let desktop apps access your camera". Brindlemoss Cam then tries again by itself.',
  ],
  [["NotFoundError", "DevicesNotFoundError"], "No webcam was found. Plug in a webcam. Brindlemoss Cam finds it by itself."],
  [
    ["NotReadableError", "TrackStartError"],
    "Another app is using your webcam. In your class app, choose Brindlemoss Cam as the camera (not your webcam). Also close other camera programs and browser tabs that use the webcam. Brindlemoss Cam then gets your webcam by itself.",
  ],
  [
    ["OverconstrainedError"],
    "Your webcam could not start at this quality. In Camera, choose a lower Webcam quality (for example 720p).",
  ],
];

/** The teacher's text for a failure to open the webcam. */
export function failureText(error: unknown): string {
  const name = (error as { name?: unknown })?.name;
  for (const [names, text] of FAILURE_TEXTS) if (typeof name === "string" && names.includes(name)) return text;
  const message = (error as { message?: unknown })?.message;
  return typeof message === "string" && message ? message : "The camera could not be started.";
}

// Our own camera handed out again and again must not keep the routine busy.
const MAX_ATTEMPTS = 8;

const notFound = { name: "NotFoundError", message: "" };

/** The part of the browser's media devices the routine uses. */
export interface MediaDevicesLike {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  enumerateDevices(): Promise<MediaDeviceInfo[]>;
  addEventListener(type: "devicechange", listener: () => void): void;
  removeEventListener(type: "devicechange", listener: () => void): void;
}

export interface WebcamState {
  stream: MediaStream | null;
  error: string | null;
  hasAudio: boolean;
  devices: WebcamDevice[];
  selectedDeviceId: string | null;
  muted: boolean;
  resolution: Resolution;
  fps: number;
  chosen: Chosen | null;
}

export interface StartOptions {
  deviceId?: string | null;
  name?: string | null;
  resolution?: Resolution;
  fps?: number;
}

function labelsOf(infos: MediaDeviceInfo[]): string {
  const labels = infos.filter((d) => d.kind === "videoinput").map((d) => d.label || "(name hidden)");
  return labels.length ? labels.join(" | ") : "none";
}

function stopAll(stream: MediaStream | null): void {
  stream?.getTracks().forEach((t) => t.stop());
}

/** The webcam routine of the main window page. */
export class WebcamSource {
  state: WebcamState = {
    stream: null,
    error: null,
    hasAudio: true,
    devices: [],
    selectedDeviceId: null,
    muted: false,
    resolution: "720p",
    fps: 30,
    chosen: null,
  };
  private generation = 0;
  /** How the selected device was chosen: a start that opens it unasked for names this rule. */
  private selectedBy: ChoiceRule = "any";
  /** The selection was a guess among hidden names: the first start chooses again once they show. */
  private selectedBlind = false;
  /** The devices of the last list whose names were hidden ("Camera <n>"). */
  private hidden = new Set<string>();
  private readonly watchers = new Set<(s: WebcamState) => void>();
  private readonly onDeviceChange = () => void this.refreshDevices();

  constructor(
    private readonly media: MediaDevicesLike,
    private log: (text: string) => void,
    private readonly saved: () => { id?: string | null; name?: string | null } = () => ({}),
    private readonly now: () => number = () => performance.now(),
  ) {
    media.addEventListener("devicechange", this.onDeviceChange);
    void this.refreshDevices();
  }

  setLogger(log: (text: string) => void): void {
    this.log = log;
  }

  subscribe(watcher: (s: WebcamState) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private update(change: Partial<WebcamState>): void {
    this.state = { ...this.state, ...change };
    for (const w of [...this.watchers]) w(this.state);
  }

  /** Leaving the page: no listener, no start under way, no open track. */
  dispose(): void {
    this.media.removeEventListener("devicechange", this.onDeviceChange);
    this.stop();
  }

  stop(): void {
    this.generation += 1;
    stopAll(this.state.stream);
    if (this.state.stream) this.update({ stream: null });
  }

  async refreshDevices(): Promise<WebcamDevice[]> {
    this.log("webcam timing: asking Windows for the list of cameras");
    const t0 = this.now();
    const infos = await this.safeEnumerate();
    this.log(`webcam timing: the list of cameras came back in ${Math.round(this.now() - t0)} ms: ${labelsOf(infos)}`);
    let n = 0;
    const inputs = infos.filter((d) => d.kind === "videoinput" && d.deviceId && !isOwnCamera(d.label));
    this.hidden = new Set(inputs.filter((d) => !d.label).map((d) => d.deviceId));
    const devices = inputs.map((d) => ({ deviceId: d.deviceId, label: d.label || `Camera ${++n}` }));
    const change: Partial<WebcamState> = { devices };
    if (!this.state.selectedDeviceId && devices.length > 0) {
      const saved = this.saved();
      const choice = this.choose(devices, saved.id, saved.name);
      const selected = (choice?.device ?? devices[0]).deviceId;
      change.selectedDeviceId = selected;
      this.selectedBy = choice?.rule ?? "any";
      this.selectedBlind = this.hidden.has(selected) && choice?.rule !== "saved";
    }
    this.update(change);
    return devices;
  }

  /** The choice rule over the webcam list, where a device with its name hidden may be a virtual camera: never "real". */
  private choose(list: readonly WebcamDevice[], savedId?: string | null, savedName?: string | null) {
    const choice = chooseWebcam(list, savedId, savedName);
    return choice?.rule === "real" && this.hidden.has(choice.device.deviceId) ? { ...choice, rule: "any" as const } : choice;
  }

  async switchDevice(id: string): Promise<void> {
    this.update({ selectedDeviceId: id });
    this.selectedBy = "saved";
    this.selectedBlind = false;
    if (this.state.stream) await this.start({ deviceId: id });
  }

  setMuted(muted: boolean): void {
    this.state.stream?.getAudioTracks().forEach((t) => (t.enabled = !muted));
    this.update({ muted });
  }

  async setResolution(resolution: Resolution): Promise<void> {
    this.update({ resolution });
    if (this.state.stream) await this.start({ resolution });
  }

  async setFps(fps: number): Promise<void> {
    this.update({ fps });
    if (this.state.stream) await this.start({ fps });
  }

  async start(options: StartOptions = {}): Promise<void> {
    const generation = ++this.generation;
    const t0 = this.now();
    const since = () => Math.round(this.now() - t0);
    this.log(`webcam timing: start asked (${options.deviceId ? "with a saved webcam" : "no saved webcam"})`);
    stopAll(this.state.stream);
    this.update({ stream: null, error: null });

    const [width, height] = SIZES[options.resolution ?? this.state.resolution];
    const quality = { width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: options.fps ?? this.state.fps } };
    const wantedId = options.deviceId ?? this.state.selectedDeviceId;
    const wantedName = options.name ?? null;
    // Selected while the names were hidden, it may be a virtual camera: the rule chooses again, by name, once it is open.
    const guessed = !options.deviceId && this.selectedBlind;
    const exact = (id: string): MediaTrackConstraints => ({ ...quality, deviceId: { exact: id } });
    const attempts: (MediaTrackConstraints | true)[] = wantedId
      ? [exact(wantedId), { ...quality, deviceId: { ideal: wantedId } }, { deviceId: { ideal: wantedId } }]
      : [{ ...quality }, true];

    if (!wantedId) {
      const infos = await this.safeEnumerate();
      if (generation !== this.generation) return;
      this.log(`webcam timing: list before opening came back ${since()} ms after start: ${labelsOf(infos)}`);
      const inputs = infos.filter((d) => d.kind === "videoinput" && !isOwnCamera(d.label));
      if (inputs.every((d) => d.label)) {
        const choice = chooseWebcam(inputs, null, wantedName);
        if (choice && !isVirtualCamera(choice.device.label)) attempts.unshift(exact(choice.device.deviceId));
      }
    }

    let lastFailure: unknown = notFound;
    let firstChoice: ReturnType<typeof chooseWebcam> | undefined;
    for (let i = 0; i < attempts.length; i++) {
      this.log(`webcam timing: open attempt ${i + 1} of ${attempts.length} (${since()} ms after start)`);
      const tried = this.now();
      let stream: MediaStream;
      try {
        stream = await this.media.getUserMedia({ video: attempts[i], audio: false });
      } catch (e) {
        if (generation !== this.generation) return;
        const name = (e as { name?: string })?.name ?? "Error";
        this.log(`webcam timing: attempt ${i + 1} failed in ${Math.round(this.now() - tried)} ms (${since()} ms after start): ${name}`);
        lastFailure = e;
        if (name === "NotAllowedError" || name === "SecurityError") break;
        continue;
      }
      if (generation !== this.generation) {
        stopAll(stream);
        return;
      }
      const track = stream.getVideoTracks()[0];
      const label = track?.label ?? "";
      const openedId = track?.getSettings?.().deviceId ?? "";
      this.log(`webcam timing: attempt ${i + 1} opened in ${Math.round(this.now() - tried)} ms (${since()} ms after start): ${label || "?"}`);

      if (isOwnCamera(label)) {
        stopAll(stream);
        const other = (await this.safeEnumerate()).find(
          (d) => d.kind === "videoinput" && !isOwnCamera(d.label) && d.deviceId !== openedId,
        );
        if (generation !== this.generation) return;
        if (!other || attempts.length >= MAX_ATTEMPTS) {
          lastFailure = notFound;
          break;
        }
        attempts.push(exact(other.deviceId));
        continue;
      }

      track?.addEventListener("ended", () => {
        if (this.state.stream !== stream) return;
        stopAll(stream);
        this.update({ stream: null, error: WEBCAM_STOPPED });
      });

      const list = await this.refreshDevices();
      if (generation !== this.generation) {
        stopAll(stream);
        return;
      }
      if (firstChoice === undefined) {
        const choiceId = guessed ? null : wantedId;
        firstChoice = this.choose(list, choiceId, wantedName);
        if (!firstChoice && (choiceId || wantedName) && isVirtualCamera(label)) {
          stopAll(stream);
          lastFailure = notFound;
          break;
        }
        if (firstChoice && firstChoice.device.deviceId !== openedId) {
          stopAll(stream);
          attempts.splice(i + 1, attempts.length, exact(firstChoice.device.deviceId), exact(openedId));
          continue;
        }
      }
      let rule: ChoiceRule = firstChoice && firstChoice.device.deviceId === openedId ? firstChoice.rule : "any";
      // Found by the id only selected from the list, not given: it was chosen by the rule that selected it.
      if (rule === "saved" && !options.deviceId) rule = this.selectedBy;
      this.selectedBy = rule;
      this.selectedBlind = false;
      this.update({
        stream,
        hasAudio: stream.getAudioTracks().length > 0,
        selectedDeviceId: openedId || this.state.selectedDeviceId,
        chosen: { deviceId: openedId, label, rule },
      });
      return;
    }
    if (generation === this.generation) this.update({ error: failureText(lastFailure) });
  }

  private async safeEnumerate(): Promise<MediaDeviceInfo[]> {
    try {
      return await this.media.enumerateDevices();
    } catch {
      return [];
    }
  }
}

const RULE_WORDS: Record<ChoiceRule, string> = {
  saved: "your saved choice",
  name: "found by its name (its ID had changed)",
  real: "first real webcam (virtual cameras skipped)",
  any: "the only webcam that opened",
};

/** The page settings the webcam reads and writes. */
export interface SettingsAccess {
  get(key: string): string | undefined;
  set(key: string, value: string): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

/** The webcam's label: the chosen one, else the selected device's. */
export function webcamLabel(w: { chosen: { label: string } | null; devices?: WebcamDevice[]; selectedDeviceId?: string | null }): string | null {
  if (w.chosen?.label) return w.chosen.label;
  return w.devices?.find((d) => d.deviceId === w.selectedDeviceId)?.label || null;
}

/** What follows each newly opened webcam: tell the program, remember it, keep its rate and colours. */
export async function afterWebcamOpened(
  chosen: Chosen,
  host: Host,
  settings: SettingsAccess,
  log: (text: string) => void,
  timers: Timers = globalThis,
): Promise<void> {
  log(`webcam chosen: ${chosen.label} - ${RULE_WORDS[chosen.rule]}`);
  host.invoke("webcam_ready").catch(() => {});
  const hasSaved = !!settings.get("qvcam.webcam");
  if ((hasSaved && (chosen.rule === "saved" || chosen.rule === "name")) || (!hasSaved && chosen.rule === "real")) {
    settings.set("qvcam.webcam", chosen.deviceId);
    if (chosen.label) settings.set("qvcam.webcamName", chosen.label);
  }
  // The holds are asked of a webcam by its name: a webcam without one is left as it is.
  if (!chosen.label) return;
  if (settings.get("qvcam.keep30") !== "false") {
    try {
      log(`webcam: ${await host.invoke<string>("webcam_keep30", { label: chosen.label, keep: true })} (Keep 30 pictures a second)`);
    } catch (e) {
      log(`webcam: Keep 30 pictures a second: ${errorText(e)}`);
    }
  }
  if (settings.get("qvcam.steady") === "true") {
    const held = own_entry(steadyValuesOf(settings), chosen.label);
    if (held && (held.wb != null || held.exposure != null)) await steadyColors(chosen.label, "apply", host, settings, log);
    else timers.setTimeout(() => void steadyColors(chosen.label, "lock", host, settings, log), 4000);
  }
}

type Held = { wb: number | null; exposure: number | null };

function steadyValuesOf(settings: SettingsAccess): Record<string, Held> {
  try {
    const v = JSON.parse(settings.get("qvcam.steadyValues") ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/** Holds (or gives back) the webcam's white balance and exposure through the program. */
export async function steadyColors(
  label: string,
  action: "lock" | "apply" | "unlock",
  host: Host,
  settings: SettingsAccess,
  log: (text: string) => void,
): Promise<{ line: string; wb: number | null; exposure: number | null }> {
  const held = action === "unlock" ? undefined : own_entry(steadyValuesOf(settings), label);
  let answer: { line: string; wb: number | null; exposure: number | null };
  try {
    answer = await host.invoke("webcam_steady", { label, action, wb: held?.wb ?? null, exposure: held?.exposure ?? null });
    log(`webcam: ${answer.line} (Steady colors)`);
  } catch (e) {
    log(`webcam: Steady colors: ${errorText(e)}`);
    return { line: errorText(e), wb: null, exposure: null };
  }
  if (action === "lock" && (answer.wb != null || answer.exposure != null)) {
    const all = steadyValuesOf(settings);
    put_entry(all, label, { wb: answer.wb ?? null, exposure: answer.exposure ?? null });
    settings.set("qvcam.steadyValues", JSON.stringify(all));
  }
  return answer;
}

/** A person came back after being away: the webcam focuses again. */
export async function refocusWebcam(label: string, host: Host, log: (text: string) => void): Promise<void> {
  log("a person is back after being away: asking the webcam to focus again");
  try {
    log(`webcam: ${await host.invoke<string>("webcam_refocus", { label })}`);
  } catch (e) {
    log(`webcam: refocus not possible: ${errorText(e)}`);
  }
}

/** The teacher's switches of the webcam panel. */
export class WebcamSwitches {
  constructor(
    private readonly host: Host,
    private readonly settings: SettingsAccess,
    private readonly log: (text: string) => void,
  ) {}

  /** Stores the choice; a webcam with a name (`label`) is asked at once, any other when it opens. */
  async keep30(label: string | null, keep: boolean): Promise<void> {
    this.settings.set("qvcam.keep30", keep ? "true" : "false");
    this.log(`the teacher turned "Keep 30 pictures a second" ${keep ? "on" : "off"}`);
    if (!label) return;
    try {
      this.log(`webcam: ${await this.host.invoke<string>("webcam_keep30", { label, keep })}`);
    } catch (e) {
      this.log(`webcam: Keep 30 pictures a second: ${errorText(e)}`);
    }
  }

  /** Stores the choice and, for a webcam with a name, holds or frees its colours; answers the text to show the teacher, if any. */
  async steady(label: string | null, on: boolean): Promise<string | null> {
    this.settings.set("qvcam.steady", on ? "true" : "false");
    this.log(`the teacher turned "Steady colors" ${on ? "on" : "off"}`);
    if (!label) return null;
    if (on) {
      const answer = await steadyColors(label, "lock", this.host, this.settings, this.log);
      if (answer.wb == null && answer.exposure == null) {
        this.settings.set("qvcam.steady", "false");
        return "This webcam does not let programs hold its colors, so Steady colors stays off.";
      }
      return null;
    }
    try {
      const answer = await this.host.invoke<{ line: string }>("webcam_steady", { label, action: "unlock", wb: null, exposure: null });
      this.log(`webcam: ${answer.line} (Steady colors off)`);
    } catch (e) {
      this.log(`webcam: Steady colors: ${errorText(e)}`);
    }
    return null;
  }

  /** Another webcam picked in the panel. */
  switchTo(webcam: Pick<WebcamSource, "switchDevice">, device: WebcamDevice): Promise<void> {
    this.settings.set("qvcam.webcam", device.deviceId);
    if (device.label) this.settings.set("qvcam.webcamName", device.label);
    this.log("webcam switched");
    return webcam.switchDevice(device.deviceId);
  }

  /** Answers the text to show the teacher, if any. */
  async openSettingsPage(label: string | null): Promise<string | null> {
    if (!label) return "Turn your camera on first.";
    this.log(`webcam settings: the teacher opened ${label}'s own settings page`);
    try {
      await this.host.invoke("webcam_settings_open", { label });
      this.log("webcam settings: page closed");
      return null;
    } catch (e) {
      this.log(`webcam settings: could not open: ${errorText(e)}`);
      return "This webcam's settings could not be opened.";
    }
  }
}
