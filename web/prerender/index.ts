// What the build renders in Node (see vite.config.ts).
export { extractAntdStyles } from './antdStyles';
export { renderFirstScreen } from './firstScreen';
