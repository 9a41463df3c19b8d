// Small PNG pictures made by the tests: one colour, two halves, or any RGBA pixels (made in
// png.mjs, which the benchmarks share).
export { halvesPng, png, solidPng } from "./png.mjs";
