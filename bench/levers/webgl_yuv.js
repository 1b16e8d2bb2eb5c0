// Lever: frames drawn from their planes (VideoFrame.copyTo) through a WebGL 2 shader that
// turns Y'CbCr into RGB, in place of drawImage (for which WebKit converts every frame to RGBA
// first); drawn over the picture at the shown size (compare with canvas_size.js). I420 frames
// only; others are drawn by the page as before.
const { page, canvas } = overlayCanvas();
const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, depth: false, stencil: false });

const shader = (type, text) => {
  const s = gl.createShader(type);
  gl.shaderSource(s, text);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
  return s;
};
const program = gl.createProgram();
gl.attachShader(program, shader(gl.VERTEX_SHADER, `#version 300 es
  in vec2 corner;
  out vec2 at;
  void main() {
    at = vec2(corner.x + 1.0, 1.0 - corner.y) * 0.5;
    gl_Position = vec4(corner, 0.0, 1.0);
  }`));
gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `#version 300 es
  precision mediump float;
  uniform sampler2D luma, cb, cr;
  uniform mat3 toRgb;
  uniform vec3 offset;
  in vec2 at;
  out vec4 colour;
  void main() {
    vec3 ycc = vec3(texture(luma, at).r, texture(cb, at).r, texture(cr, at).r) - offset;
    colour = vec4(toRgb * ycc, 1.0);
  }`));
gl.linkProgram(program);
gl.useProgram(program);
gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
const corner = gl.getAttribLocation(program, 'corner');
gl.enableVertexAttribArray(corner);
gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);
const textures = ['luma', 'cb', 'cr'].map((name, unit) => {
  const t = gl.createTexture();
  gl.activeTexture(gl.TEXTURE0 + unit);
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.uniform1i(gl.getUniformLocation(program, name), unit);
  return { unit, width: 0, height: 0 };
});
gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
gl.viewport(0, 0, canvas.width, canvas.height);

// Y'CbCr to RGB for the frame's matrix and range (column-major, as WebGL takes a mat3).
const KR_KB = { bt709: [0.2126, 0.0722], 'bt2020-ncl': [0.2627, 0.0593] };
function setColourSpace(space) {
  const [kr, kb] = KR_KB[space?.matrix] ?? [0.299, 0.114];
  const kg = 1 - kr - kb;
  const full = space?.fullRange === true;
  const y = full ? 1 : 255 / 219;
  const c = full ? 1 : 255 / 224;
  gl.uniform3f(gl.getUniformLocation(program, 'offset'), full ? 0 : 16 / 255, 128 / 255, 128 / 255);
  gl.uniformMatrix3fv(gl.getUniformLocation(program, 'toRgb'), false, [
    y, y, y,
    0, (-2 * kb * (1 - kb) / kg) * c, 2 * (1 - kb) * c,
    2 * (1 - kr) * c, (-2 * kr * (1 - kr) / kg) * c, 0,
  ]);
}

let buffer = new Uint8Array(0);
let busy = false;
let waiting = null;
async function show(frame) {
  busy = true;
  try {
    const size = frame.allocationSize();
    if (buffer.length !== size) buffer = new Uint8Array(size);
    const layout = await frame.copyTo(buffer);
    const w = frame.visibleRect.width, h = frame.visibleRect.height;
    const sizes = [[w, h], [(w + 1) >> 1, (h + 1) >> 1], [(w + 1) >> 1, (h + 1) >> 1]];
    setColourSpace(frame.colorSpace);
    layout.forEach((plane, i) => {
      const t = textures[i];
      const [pw, ph] = sizes[i];
      gl.activeTexture(gl.TEXTURE0 + t.unit);
      gl.pixelStorei(gl.UNPACK_ROW_LENGTH, plane.stride);
      const data = buffer.subarray(plane.offset);
      if (t.width !== pw || t.height !== ph) {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, pw, ph, 0, gl.RED, gl.UNSIGNED_BYTE, data);
        Object.assign(t, { width: pw, height: ph });
      } else {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, pw, ph, gl.RED, gl.UNSIGNED_BYTE, data);
      }
    });
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    if (window.__bench_draws) window.__bench_draws.push([frame.timestamp, performance.timeOrigin + performance.now()]);
  } finally {
    frame.close();
    busy = false;
  }
  if (waiting) {
    const next = waiting;
    waiting = null;
    show(next);
  }
}

const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
  if (this.canvas !== page || image.format !== 'I420') return draw.call(this, image, ...rest);
  // The page closes its frame once drawn; the copy is asynchronous, so keep a reference.
  const frame = image.clone();
  if (!busy) {
    show(frame);
  } else {
    waiting?.close();
    waiting = frame;
  }
};
return [canvas.width, canvas.height];
