// For component tests in jsdom, which draws nothing: every 2D call does nothing and every read
// answers fully opaque pixels; ResizeObserver watches nothing.

import { vi } from "vitest";

function stubContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const own: Record<string | symbol, unknown> = {
    canvas,
    getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255), width: w, height: h }),
    createLinearGradient: () => ({ addColorStop: () => {} }),
    createRadialGradient: () => ({ addColorStop: () => {} }),
    createPattern: () => ({ setTransform: () => {} }),
    measureText: (text: string) => ({ width: 10 * text.length, actualBoundingBoxAscent: 10, actualBoundingBoxDescent: 3 }),
  };
  return new Proxy(own, {
    get: (t, k) => (k in t ? t[k] : () => {}),
    set: (t, k, v) => ((t[k] = v), true),
  }) as unknown as CanvasRenderingContext2D;
}

export function stubCanvas(): void {
  const contexts = new WeakMap<HTMLCanvasElement, CanvasRenderingContext2D>();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    let g = contexts.get(this);
    if (!g) contexts.set(this, (g = stubContext(this)));
    return g;
  } as unknown as HTMLCanvasElement["getContext"]);
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
}
