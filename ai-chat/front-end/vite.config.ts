import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { thirdPartyLicenses } from '../../ai-server/web-console/build-tools/third-party-licenses';

// Debian packages of the libraries the program links, from CMake; their copyright files join the licence list.
const debianPackages = (process.env.TAVRIN_LICENSE_PACKAGES ?? '').split(/[;,\s]+/).filter(Boolean);

// The policy's hash sources do not bind a same-origin script on their own ('self' admits it):
// the page names the main script's digest, so a script changed by one byte is refused.
function scriptIntegrity(): Plugin {
  return {
    name: 'script-integrity',
    apply: 'build',
    enforce: 'post',
    // On the written files: their bytes are what the shell serves.
    writeBundle(options) {
      const dir = options.dir ?? 'dist';
      const page = join(dir, 'index.html');
      const html = readFileSync(page, 'utf8').replace(
        /<script type="module" crossorigin src="\/([^"]+)"><\/script>/,
        (_, file: string) => {
          const digest = createHash('sha256').update(readFileSync(join(dir, file))).digest('base64');
          return `<script type="module" crossorigin src="/${file}" integrity="sha256-${digest}"></script>`;
        },
      );
      writeFileSync(page, html);
    },
  };
}

// The console's generator, typed against the console's own copy of Vite.
const licenceList = thirdPartyLicenses({ debianPackages }) as unknown as Plugin;

// The licence viewer is a module of the table whatever loads it (the settings module does, on demand):
// emitted as a chunk loaded after the main script, so it shares that script's modules.
function licensesModule(): Plugin {
  return {
    name: 'licenses-module',
    apply: 'build',
    buildStart() {
      this.emitFile({
        type: 'chunk',
        id: fileURLToPath(new URL('./src/Licenses.tsx', import.meta.url)),
        name: 'Licenses',
        preserveSignature: 'exports-only',
        implicitlyLoadedAfterOneOf: [fileURLToPath(new URL('./src/main.tsx', import.meta.url))],
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), scriptIntegrity(), licensesModule(), licenceList],
  // The build writes the shared texts beside its other outputs; a developer's run uses src/generated.
  resolve: { alias: { '@shared-texts': process.env.TAVRIN_SHARED_TEXTS ?? new URL('./src/generated/shared-texts.json', import.meta.url).pathname } },
  build: {
    outDir: process.env.TAVRIN_FRONT_END_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: { include: ['tests/**/*.test.{ts,tsx}'], environment: 'node', testTimeout: 60_000 },
});
