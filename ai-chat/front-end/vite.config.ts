import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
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
  test: { include: ['tests/**/*.test.{ts,tsx}'], environment: 'node' },
});
