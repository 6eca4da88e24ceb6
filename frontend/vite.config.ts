import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vitest/config";

// The server hands app.html to every path without a "." (the console's own routes); the dev
// server does the same so deep links behave alike in both.
function entryPageFallback(): Plugin {
  return {
    name: "entry-page-fallback",
    configureServer(server) {
      server.middlewares.use((req, _res, next) => {
        const path = (req.url ?? "/").split("?")[0];
        if (!path.startsWith("/api/") && !path.startsWith("/@") && !path.includes(".")) {
          req.url = "/app.html";
        }
        next();
      });
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), entryPageFallback()],
  build: {
    outDir: "build",
    assetsDir: "static",
    emptyOutDir: true,
    rollupOptions: { input: "app.html" },
  },
  server: {
    // `npm run dev` talks to a server started with scripts/run on its default port.
    proxy: { "/api": "http://localhost:8080" },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test_setup.ts"],
  },
});
