// Set by the page build from the build setting of the same name (vite.config.ts).
declare const __QV_WEBSITE__: string;
