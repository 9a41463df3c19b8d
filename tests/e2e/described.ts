import { expect } from "vitest";
import { answerFault, type DescribedCommand } from "../../pages/shared/answers";
import { call, type Answer } from "./harness.mjs";

// The real program's answers held to the descriptions the pages check every answer against
// (pages/shared/answers.ts): one road for every end-to-end file, so a file that gets an answer
// no other file can get checks it the same way.

/** Fails unless `value` has the described shape of `command`'s answer. */
export function expectFits(command: DescribedCommand, value: unknown, detail = JSON.stringify(value)): void {
  expect(answerFault(command, value)?.message ?? null, `${command}: ${detail}`).toBeNull();
}

/**
 * A described command's answer, read as the pages' ipc reads it (raw bytes where the program
 * sends them, JSON otherwise): fails unless it is a 200 answer of the described shape. Without
 * headers the body is JSON.
 */
export function fitsItsDescription(command: DescribedCommand, a: Pick<Answer, "status" | "body"> & Partial<Pick<Answer, "headers">>): unknown {
  expect(a.status, `${command}: ${a.body}`).toBe(200);
  const bytes = String(a.headers?.["content-type"] ?? "").startsWith("application/octet-stream");
  // The request read the body as text: the bytes' count may differ, their kind does not.
  const value: unknown = bytes ? Buffer.from(a.body) : JSON.parse(a.body);
  expectFits(command, value, a.body);
  return value;
}

/**
 * A described command called as a page of `window` calls it (none: as a page that does not say
 * which window it is), its answer checked by `fitsItsDescription`.
 */
export async function describedAnswer(
  p: { port: number; key: string },
  command: DescribedCommand,
  args: unknown = {},
  window?: string,
): Promise<unknown> {
  return fitsItsDescription(command, await call(p, command, args, window));
}
