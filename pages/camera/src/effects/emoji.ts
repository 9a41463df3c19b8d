// Emoji drawn from bitmaps made once per size: text drawing of colour emoji is slow and its
// size steps differ between machines, a cached bitmap scaled is neither.

export const EMOJI_FONT = "'Segoe UI Emoji', 'Apple Color Emoji', 'Noto Color Emoji', sans-serif";
export const EMOJI_SIZES = [64, 128, 256, 512] as const;

export const STICKERS = ["⭐", "🍎", "🍀", "🦄", "🎈", "🐶", "🌟", "🎨", "📚", "🚀"];
/** What the rewards menu pre-renders when it opens. */
export const WARM_EMOJI = ["⭐", "✨", "🏆", ...STICKERS];

type Surface = OffscreenCanvas;
type Ctx = OffscreenCanvasRenderingContext2D;

/** The cached bitmap's size for a wanted size: the first at least 1.3 times it. */
export function bitmapSize(wanted: number): number {
  return EMOJI_SIZES.find((s) => s >= wanted * 1.3) ?? EMOJI_SIZES[EMOJI_SIZES.length - 1];
}

export class EmojiCache {
  private readonly bitmaps = new Map<string, Surface>();

  constructor(private readonly make: (w: number, h: number) => Surface = (w, h) => new OffscreenCanvas(w, h)) {}

  get size(): number {
    return this.bitmaps.size;
  }

  bitmap(emoji: string, wanted: number): Surface | null {
    const size = bitmapSize(wanted);
    const key = `${size} ${emoji}`;
    let s = this.bitmaps.get(key);
    if (s) return s;
    s = this.make(size, size);
    const c = s.getContext("2d") as Ctx | null;
    if (!c) return null;
    c.font = `${Math.round(size * 0.75)}px ${EMOJI_FONT}`;
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.fillText(emoji, size / 2, size / 2 + size * 0.04);
    this.bitmaps.set(key, s);
    return s;
  }

  /** Draws the emoji centred at (x, y), `size` pixels across. */
  draw(c: Ctx, emoji: string, x: number, y: number, size: number): void {
    const b = this.bitmap(emoji, size);
    if (b) c.drawImage(b, x - size / 2, y - size / 2, size, size);
  }

  /** The rewards menu opened: every reward emoji at 50, 100, 200 and 400 pixels. */
  warm(): void {
    for (const e of WARM_EMOJI) for (const s of [50, 100, 200, 400]) this.bitmap(e, s);
  }
}

let shared: EmojiCache | null = null;
/** The page's one cache (the compositor's rewards and the rewards menu's warm-up share it). */
export function emojiCache(): EmojiCache {
  shared ??= new EmojiCache();
  return shared;
}
