import { defineConfig } from "vitest/config";

// tests/e2e/node_modules links to the pages' packages (made by `./dev setup`).
export default defineConfig({
  root: __dirname,
  test: {
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
