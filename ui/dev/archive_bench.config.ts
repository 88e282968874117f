import { defineConfig } from 'vitest/config';

// The archive benchmark runs through Vitest for its TypeScript loading only; it is no test.
export default defineConfig({ test: { include: ['dev/archive_bench.ts'], environment: 'node', testTimeout: 900_000 } });
