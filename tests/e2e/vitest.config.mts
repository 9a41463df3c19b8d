import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// tests/e2e/node_modules links to the pages' packages (made by `./dev setup`).
export default defineConfig({
  root: __dirname,
  test: {
    include: ["**/*.test.ts"],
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
  },
});
