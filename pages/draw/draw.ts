// The drawing page: the pages' SVGs are drawn here, in a process of the browser's own, and handed
// back as bitmaps (see shared/svg_draw.ts).
import { serveSvgDrawing } from "../shared/svg_draw";
import pulseUrl from "./pulse?worker&url";

serveSvgDrawing(window, () => new Worker(pulseUrl, { type: "module" }));
