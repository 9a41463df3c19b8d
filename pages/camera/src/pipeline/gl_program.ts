// What every WebGL2 program of the page shares: compiling, linking with the position attribute at
// location 0, and the one triangle that covers the viewport.
//
// Desktop OpenGL (the program's own window) draws nothing for a disabled attribute 0: the browser
// then emulates an array for it on every draw and warns each time. So location 0 is always the
// position, fed from a buffer.

export interface Program {
  p: WebGLProgram;
  u: Map<string, { loc: WebGLUniformLocation; type: number }>;
}

export const VERTEX_SHADER = `#version 300 es
in vec2 position;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
}
`;

/** Three corners of one triangle that covers the whole viewport. */
const COVER = new Float32Array([-1, -1, 3, -1, -1, 3]);

export function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type);
  if (!shader) throw new Error("shader");
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) || "shader");
  return shader;
}

export function link(gl: WebGL2RenderingContext, vs: WebGLShader, fsSource: string): Program {
  const p = gl.createProgram();
  if (!p) throw new Error("link");
  gl.attachShader(p, vs);
  gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, fsSource));
  gl.bindAttribLocation(p, 0, "position");
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) || "link");
  const u = new Map<string, { loc: WebGLUniformLocation; type: number }>();
  const n = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS) as number;
  for (let i = 0; i < n; i++) {
    const info = gl.getActiveUniform(p, i);
    if (!info) continue;
    const loc = gl.getUniformLocation(p, info.name);
    if (loc) u.set(info.name.replace(/\[0\]$/, ""), { loc, type: info.type });
  }
  return { p, u };
}

/** Feeds attribute 0 of the context's vertex array the covering triangle (once per context). */
export function coverViewport(gl: WebGL2RenderingContext): void {
  const buffer = gl.createBuffer();
  if (!buffer) throw new Error("buffer");
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, COVER, gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
}
