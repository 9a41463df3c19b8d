// Types of compose_styles.mjs for the page build.
export interface ComposedStyle {
  id: string;
  name: string;
  en: Record<string, Record<string, string[]>>;
  cn: Record<string, Record<string, string[]>>;
}
export function composeStyles(): ComposedStyle[];
export function cores(category: string, level: string): [string, string][];
