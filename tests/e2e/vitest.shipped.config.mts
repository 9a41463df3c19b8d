import { defineConfig } from "vitest/config";
import { e2eTest, onShippedProgram } from "./runs.mjs";

// The end-to-end files that run on the shipped program (build/native) as well.
export default defineConfig({
  root: import.meta.dirname,
  test: {
    ...e2eTest,
    include: onShippedProgram,
    env: { QVCAM_E2E_BUILD: "native" },
  },
});
