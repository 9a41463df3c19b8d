// The classroom-only rule that guards the face filter and avatar makers: its words, and the
// stored agreement, which counts only for the rule version it was given to.

import type { Prefs } from "../shell/prefs";

export const RULE_VERSION = 3;
export const RULE_KEY = "qv-cam-mask-rule";

export const RULE_TITLE = "For classroom teaching only";
export const RULE_TEXT = [
  "The Face Filter Maker and the Avatar Maker are provided only to make cartoon face filters and avatars for teaching and classroom fun.",
  "Use only your own drawings or Brindlemoss’s pictures. Do not use photos of real people (not even your own).",
  "Do not use these tools to show, copy or pass yourself off as any real person, living or dead.",
  "Using them to break the law, to deceive, defraud, impersonate, harass or harm anyone, above all a child, may be a crime, and we may report it.",
  "Anyone who breaks this rule may lose the use of these tools and of any account.",
];
export const RULE_TICK = "I have read this. I will use these tools for classroom teaching only.";

/** True when the stored agreement is for the current rule version. */
export function agreed(stored: string | null, version = RULE_VERSION): boolean {
  if (!stored) return false;
  try {
    const v = (JSON.parse(stored) as { v?: unknown } | null)?.v;
    return v === version;
  } catch {
    return false;
  }
}

export function agreement(now: Date, version = RULE_VERSION): string {
  return JSON.stringify({ v: version, at: now.toISOString() });
}

/** Asks the teacher with the rule's dialog; resolves true when agreed. */
export type AskRule = () => Promise<boolean>;

export class MaskRule {
  /** Set by the shell once its dialog is mounted. */
  ask: AskRule = async () => false;

  constructor(
    private readonly prefs: Pick<Prefs, "get" | "set">,
    private readonly log: ((text: string) => void) | null,
    private readonly now: () => Date = () => new Date(),
  ) {}

  isAgreed(): boolean {
    return agreed(this.prefs.get(RULE_KEY));
  }

  async ensure(): Promise<boolean> {
    if (this.isAgreed()) return true;
    if (!(await this.ask())) return false;
    const at = this.now();
    this.prefs.set(RULE_KEY, agreement(at));
    this.log?.(
      `Studio: the teacher agreed to the face filter and avatar makers' classroom-only rule (version ${RULE_VERSION}) at ${at.toISOString()}`,
    );
    return true;
  }
}
