import { defineConfig } from "vite";

// Everything the page loads is bundled into dist/: no CDN, no outside fonts.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2019", chunkSizeWarningLimit: 1024 },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
  server: { host: "127.0.0.1", proxy: { "/api": "http://127.0.0.1:8789" } },
});
