import { defineConfig } from "vitest/config";
import { e2eTest, shippedOnly } from "./runs.mjs";

// tests/e2e/node_modules links to the pages' packages (made by `./dev setup`).
export default defineConfig({
  root: import.meta.dirname,
  test: {
    ...e2eTest,
    include: ["**/*.test.ts"],
    // These run on the shipped program only (runs.mjs).
    exclude: ["**/node_modules/**", ...shippedOnly],
  },
});
