import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Every window's page is one entry; the program embeds the whole of dist/.
const pages = {
  camera: resolve(__dirname, "camera/index.html"),
};

export default defineConfig({
  root: __dirname,
  base: "/",
  plugins: [react()],
  // The hand worker is a module worker: MediaPipe loads its module build of the WASM loader.
  worker: { format: "es" },
  build: {
    outDir: resolve(__dirname, "dist"),
    emptyOutDir: true,
    rollupOptions: { input: pages },
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
  },
});
