// The style sentences, composed at build time by tools/compose_styles.mjs.
declare module "virtual:generator-styles" {
  import type { Style } from "./types";
  export const STYLES: Style[];
}
