import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { composeStyles } from "../tools/compose_styles.mjs";

// Every window's page is one entry (and the drawing page its windows' pages embed); the program
// embeds the whole of dist/.
const pages = {
  camera: resolve(__dirname, "camera/index.html"),
  studio: resolve(__dirname, "studio/studio.html"),
  generator: resolve(__dirname, "generator/viz.html"),
  timer: resolve(__dirname, "timer/timer.html"),
  // The drawing page of every SVG, served under the program's "draw" name.
  draw: resolve(__dirname, "draw/draw.html"),
};

// The generator's style sentences are composed from their cores and voices when the page is built.
function generatorStyles(): Plugin {
  const id = "virtual:generator-styles";
  return {
    name: "generator-styles",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load: (loaded) => (loaded === "\0" + id ? `export const STYLES = ${JSON.stringify(composeStyles())};` : null),
  };
}

export default defineConfig({
  root: __dirname,
  base: "/",
  plugins: [react(), generatorStyles()],
  // Fonts and pictures made by tools/page_assets.py (not checked in), copied into dist/ as they are.
  publicDir: resolve(__dirname, "generated"),
  // The hand worker is a module worker: MediaPipe loads its module build of the WASM loader.
  worker: { format: "es" },
  build: {
    outDir: resolve(__dirname, "dist"),
    emptyOutDir: true,
    // The generator's script carries its sentence banks (about 1.4 MB, 140 kB compressed).
    chunkSizeWarningLimit: 2000,
    rollupOptions: { input: pages },
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    // The suites run beside the native and browser ones: a busy machine must not fail a test.
    testTimeout: 20_000,
  },
});
