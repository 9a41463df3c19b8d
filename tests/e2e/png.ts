// Small PNG pictures made by the tests: one colour, two halves, or any RGBA pixels, and the size
// of a stored picture (made in png.mjs, which the benchmarks share).
export { halvesPng, pictureSize, png, solidPng } from "./png.mjs";
