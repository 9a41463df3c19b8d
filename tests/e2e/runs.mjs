import { availableParallelism } from "node:os";

// The two end-to-end runs of `./dev test`: the files below on the program a teacher gets
// (vitest.shipped.config.mts), and every other file on the sanitized test build
// (vitest.config.mts).

// The files whose road differs between the builds: the real Qt window, the start, the hand-over
// to a running copy and the quit, and the pages the window embeds.
export const onShippedProgram = [
  "front_door.test.ts",
  "window.test.ts",
  "window_face.test.ts",
  "window_place.test.ts",
  "window_storage.test.ts",
  "single_instance.test.ts",
  "hot_keys.test.ts",
  "window_commands.test.ts",
  "window_end.test.ts",
];

// On the test build as well: their checks of the sanitizers' words at the real window's quit
// and while its pages' storage goes with it hold only there.
export const onTestBuildToo = ["window.test.ts", "window_storage.test.ts", "window_end.test.ts"];

export const shippedOnly = onShippedProgram.filter((f) => !onTestBuildToo.includes(f));

// How either run goes.
export const e2eTest = {
  environment: "node",
  // Beside the other suites on a two-core machine a case may wait long for the processor;
  // the limits only catch a hang.
  testTimeout: 180_000,
  hookTimeout: 180_000,
  // expect.poll gives up after 1 s unless told: far too short for a page on a busy machine.
  expect: { poll: { timeout: 60_000, interval: 100 } },
  // The pages draw on software graphics: below eight cores a second file beside the first
  // stalls its pages past any sensible wait, so one file runs at a time. From eight cores on,
  // a file runs per four cores, each with more than a whole two-core machine to itself.
  maxWorkers: Math.max(1, Math.floor(availableParallelism() / 4)),
};
