/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { thirdPartyLicenses } from "./build-tools/third-party-licenses.ts";

// Build settings from CMake. A build that names no web site or contact address links none.
const webSite = (process.env.TAVRIN_WEB_SITE || "").trim();
const contact = (process.env.TAVRIN_CONTACT || "").trim();
const acmeTerms = process.env.TAVRIN_ACME_TERMS || "https://letsencrypt.org/repository/";
const debianPackages = (process.env.TAVRIN_LICENSE_PACKAGES || "").split(/[;,\s]+/).filter(Boolean);

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  define: {
    __TAVRIN_WEB_SITE__: JSON.stringify(webSite.replace(/\/+$/, "")),
    __TAVRIN_CONTACT__: JSON.stringify(contact),
    __TAVRIN_ACME_TERMS__: JSON.stringify(acmeTerms),
  },
  plugins: [thirdPartyLicenses({ debianPackages })],
  build: {
    outDir: process.env.TAVRIN_CONSOLE_OUT || "dist",
    emptyOutDir: true,
    sourcemap: false,
    // Every asset a file of its own: the page's policy allows no inline data for scripts or styles.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The dictionaries of all languages ride in the one script.
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      // lucide-react marks its modules "use client", which means nothing to a plain bundle.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    // One worker and one document for every file, in turn: a new jsdom for
    // each file was four fifths of the run. Every file passes after any other.
    isolate: false,
    fileParallelism: false,
  },
});
