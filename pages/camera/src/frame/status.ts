import { errorText, type Host } from "../host";

export type StatusState = "on" | "needs_setup" | "needs_x64" | "needs_windows_11" | "error";
export interface Status {
  state: StatusState | string;
  /** null when the state has no words of its own ("on", a plain "needs_setup"). */
  message: string | null;
}

export interface Sleeper {
  sleep(ms: number): Promise<void>;
}

/** Asks for the camera state; a lasting "error" is asked again every 500 ms, at most 10 more times. */
export async function firstStatus(host: Host, sleeper: Sleeper): Promise<Status> {
  for (let attempt = 0; ; attempt++) {
    let answer: Status;
    try {
      answer = await host.invoke<Status>("get_status");
    } catch (e) {
      return { state: "error", message: errorText(e) };
    }
    if (answer?.state !== "error" || attempt === 10) return answer;
    await sleeper.sleep(500);
  }
}

/** A status command pressed on a status screen; its rejection becomes an "error" status. */
export async function statusCommand(host: Host, command: "set_up" | "turn_on"): Promise<Status> {
  try {
    return await host.invoke<Status>(command);
  } catch (e) {
    return { state: "error", message: errorText(e) };
  }
}

export interface ScreenText {
  title: string;
  text: string | null;
  button: { label: string; command: "set_up" | "turn_on" } | null;
}

/** The card shown instead of the main layout until the camera is on. */
export function statusScreen(status: Status | null, settingUp: boolean, windows10: boolean): ScreenText | null {
  if (settingUp) {
    return {
      title: "Waiting for Windows…",
      text: "A Windows pop-up is asking for permission. Click Yes to add the camera.",
      button: null,
    };
  }
  if (!status) return { title: "Starting Brindlemoss Cam…", text: null, button: null };
  switch (status.state) {
    case "on":
      return null;
    case "needs_setup":
      return {
        title: "One quick setup first",
        text: status.message || "Windows needs your OK to add Brindlemoss Cam as a camera. You only do this once.",
        button: windows10 ? null : { label: "Set up camera", command: "set_up" },
      };
    case "needs_windows_11":
      return {
        title: "Windows 10 or 11 needed",
        text: "Brindlemoss Cam works on Windows 10 and Windows 11. This computer has an older Windows.",
        button: null,
      };
    case "needs_x64":
      return { title: "An Intel or AMD PC is needed", text: status.message, button: null };
    default:
      return { title: "The camera didn't start", text: status.message, button: { label: "Try again", command: "turn_on" } };
  }
}
