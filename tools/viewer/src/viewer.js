// The scene page's script: reads the scene korviz embedded in the page
// (#korviz-scene), draws each tree's boundary surface under its placement,
// the contact cells and the nearest pair, and the legend. Bundled with
// three.js into one script by esbuild (see CMakeLists.txt beside it).
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { Line2 } from "three/examples/jsm/lines/Line2.js";
import { LineGeometry } from "three/examples/jsm/lines/LineGeometry.js";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";

const scene = JSON.parse(document.getElementById("korviz-scene").textContent);
const body = document.body;

// Anything the policy refused would be a load from outside the page.
let refused = 0;
document.addEventListener("securitypolicyviolation", () => {
  refused += 1;
  body.dataset.refused = String(refused);
});

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes.buffer;
}

// The library's placement: x' = x p0 + y p3 + z p6 + p9, and so on.
function matrixOf(p) {
  const m = new THREE.Matrix4();
  if (p)
    m.set(p[0], p[3], p[6], p[9], p[1], p[4], p[7], p[10], p[2], p[5], p[8], p[11], 0, 0, 0, 1);
  return m;
}

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

const world = new THREE.Scene();
world.background = new THREE.Color(0xffffff);
world.add(new THREE.HemisphereLight(0xffffff, 0x8090a0, 1.6));
const sun = new THREE.DirectionalLight(0xffffff, 1.8);
sun.position.set(0.5, -0.8, 1.0);
world.add(sun);

const contactMaterial = new THREE.MeshStandardMaterial({
  color: new THREE.Color(scene.contactColor),
  roughness: 0.9,
  flatShading: true,
  polygonOffset: true,
  polygonOffsetFactor: -2,
  polygonOffsetUnits: -2,
});

const box = new THREE.Box3();
const groups = [];
const staticContacts = [];

// Cells as instanced cubes in the contact color: (x, y, z, half size) each.
function contactCubes(cells) {
  const mesh = new THREE.InstancedMesh(new THREE.BoxGeometry(2, 2, 2), contactMaterial,
    cells.length / 4);
  const m = new THREE.Matrix4();
  for (let i = 0; i < cells.length / 4; ++i) {
    const h = cells[4 * i + 3] * 1.004;
    m.makeScale(h, h, h);
    m.setPosition(cells[4 * i], cells[4 * i + 1], cells[4 * i + 2]);
    mesh.setMatrixAt(i, m);
  }
  mesh.instanceMatrix.needsUpdate = true;
  return mesh;
}
const treesDiv = document.getElementById("trees");
scene.trees.forEach((tree, t) => {
  const group = new THREE.Group();
  group.matrixAutoUpdate = false;
  group.matrix.copy(matrixOf(tree.placement));
  group.updateMatrixWorld(true);

  const positions = new Float32Array(bytesOf(tree.positions));
  const quads = new Uint32Array(bytesOf(tree.quads));
  const triangles = new Uint32Array((quads.length / 4) * 6);
  for (let q = 0, k = 0; q < quads.length; q += 4) {
    triangles[k++] = quads[q];
    triangles[k++] = quads[q + 1];
    triangles[k++] = quads[q + 2];
    triangles[k++] = quads[q];
    triangles[k++] = quads[q + 2];
    triangles[k++] = quads[q + 3];
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  geometry.setIndex(new THREE.BufferAttribute(triangles, 1));
  const material = new THREE.MeshStandardMaterial({
    color: new THREE.Color(tree.color),
    roughness: 0.85,
    flatShading: true,
    // A mirroring placement turns the winding round: draw both sides.
    side: THREE.DoubleSide,
  });
  group.add(new THREE.Mesh(geometry, material));

  const cells = new Float32Array(bytesOf(tree.contactCells));
  if (cells.length > 0) {
    const mesh = contactCubes(cells);
    group.add(mesh);
    staticContacts.push(mesh);
  }
  world.add(group);
  groups.push(group);
  geometry.computeBoundingBox();
  if (positions.length > 0) box.union(geometry.boundingBox.clone().applyMatrix4(group.matrix));

  const label = element("label");
  const toggle = element("input");
  toggle.type = "checkbox";
  toggle.checked = true;
  toggle.id = "tree-" + t;
  toggle.addEventListener("change", () => {
    group.visible = toggle.checked;
    draw();
  });
  const swatch = element("span", undefined, "swatch");
  swatch.style.background = tree.color;
  label.append(toggle, swatch, `${tree.name}: ${tree.cells} cells, ${tree.faces} faces drawn`);
  if (cells.length > 0) label.append(`, ${cells.length / 4} in contact`);
  treesDiv.append(label);
  if (tree.drawnLevels < tree.levels)
    treesDiv.append(
      element(
        "div",
        `${tree.name} is drawn from level ${tree.drawnLevels} of ${tree.levels}: ` +
          "its full surface has too many faces for the page (coarser cells cover the finer ones)",
        "note",
      ),
    );
});

const pairsDiv = document.getElementById("pairs");
const nearestMarks = [];
if (scene.contacts) {
  const line = element("div", undefined, "pair");
  const swatch = element("span", undefined, "swatch");
  swatch.style.background = scene.contactColor;
  line.append(swatch, `cells within ${scene.clearance} of the other tree`);
  pairsDiv.append(line);
}
scene.pairs.forEach((pair) => {
  const a = scene.trees[pair.a].name, b = scene.trees[pair.b].name;
  const line = element("div", undefined, "pair");
  line.append(`${a} – ${b}: `);
  const summary = element("span", pair.summary, "summary");
  summary.id = `pair-${pair.a}-${pair.b}`;
  line.append(summary);
  pairsDiv.append(line);
  if (pair.distance === null) return;
  const [p, q] = pair.nearest.map((c) => new THREE.Vector3(c[0], c[1], c[2]));
  const marks = new THREE.Group();
  marks.add(
    new THREE.Line(
      new THREE.BufferGeometry().setFromPoints([p, q]),
      new THREE.LineBasicMaterial({ color: 0x111111, depthTest: false }),
    ),
  );
  const dot = new THREE.SphereGeometry(1, 12, 8);
  const dotMaterial = new THREE.MeshBasicMaterial({ color: 0x111111, depthTest: false });
  [p, q].forEach((c, i) => {
    const s = new THREE.Mesh(dot, dotMaterial);
    s.position.copy(c);
    s.scale.setScalar(Math.max(pair.halfSize[i] * 0.35, 1e-6));
    marks.add(s);
  });
  marks.renderOrder = 10;
  world.add(marks);
  nearestMarks.push(marks);
});

const view = document.getElementById("view");
let renderer = null;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
} catch (e) {
  pairsDiv.append(element("div", "This browser cannot draw WebGL: " + e.message, "note"));
  body.dataset.frame = "no-webgl";
}

// The path: the first tree moves along its keyframes as the library moves it
// between them (origin along the segment, axes turning about one axis at a
// constant rate, the shortest way), shown at the slider's time.
const pathContacts = [];
const lineMaterials = [];
let setTime = null;
if (scene.path) {
  const keys = [];
  for (let k = 0; k < scene.path.length; k += 12) {
    const p = scene.path.slice(k, k + 12);
    // Nearest orthonormal frame, axes in order (Gram-Schmidt).
    const x = new THREE.Vector3(p[0], p[1], p[2]).normalize();
    const y = new THREE.Vector3(p[3], p[4], p[5]);
    y.addScaledVector(x, -y.dot(x)).normalize();
    const z = new THREE.Vector3(p[6], p[7], p[8]);
    z.addScaledVector(x, -z.dot(x)).addScaledVector(y, -z.dot(y)).normalize();
    // A mirrored frame turns as its proper part with z reversed.
    const mirrored = new THREE.Vector3().crossVectors(x, y).dot(z) < 0;
    const proper = mirrored ? z.clone().negate() : z;
    const q = new THREE.Quaternion().setFromRotationMatrix(new THREE.Matrix4().makeBasis(x, y, proper));
    keys.push({ q, t: new THREE.Vector3(p[9], p[10], p[11]), mirrored });
  }
  const first = groups[0];
  // The whole path is in view: the first tree's box at each keyframe.
  const firstBox = first.children[0].geometry.boundingBox;
  if (firstBox && !firstBox.isEmpty())
    keys.forEach((key) => {
      const flip = new THREE.Vector3(1, 1, key.mirrored ? -1 : 1);
      const m = new THREE.Matrix4().compose(key.t, key.q, flip);
      box.union(firstBox.clone().applyMatrix4(m));
    });

  // The origin moves straight between keyframes, so its path is the polyline
  // through theirs; a dot at each keyframe, a larger one where the first tree's
  // origin is at each first contact. Drawn over the trees, which would hide it.
  const pathMarks = new THREE.Group();
  pathMarks.renderOrder = 11;
  const pathColor = new THREE.Color(scene.pathColor);
  const pathMaterial = new THREE.MeshBasicMaterial({ color: pathColor, depthTest: false });
  const origins = keys.map((key) => key.t);
  if (origins.length > 1) {
    const geometry = new LineGeometry();
    geometry.setPositions(origins.flatMap((o) => [o.x, o.y, o.z]));
    const material = new LineMaterial({ color: pathColor, linewidth: 3, depthTest: false });
    lineMaterials.push(material);
    const polyline = new Line2(geometry, material);
    polyline.computeLineDistances();
    polyline.renderOrder = 11;
    pathMarks.add(polyline);
  }
  const dot = new THREE.SphereGeometry(1, 16, 12);
  const dotSize = Math.max(box.getSize(new THREE.Vector3()).length(), 1e-6);
  origins.forEach((o) => {
    const s = new THREE.Mesh(dot, pathMaterial);
    s.position.copy(o);
    s.scale.setScalar(dotSize * 0.006);
    s.renderOrder = 11;
    pathMarks.add(s);
  });
  world.add(pathMarks);
  body.dataset.pathOrigins = origins.map((o) => [o.x, o.y, o.z].join(",")).join(";");
  // The keyframes around a time and how far it is between them.
  const segmentAt = (time) => {
    const k = Math.min(Math.floor(time), Math.max(keys.length - 2, 0));
    const f = keys.length > 1 ? time - k : 0;
    return { a: keys[k], b: keys[Math.min(k + 1, keys.length - 1)], f };
  };
  const contactMarks = [];

  setTime = (time) => {
    const { a, b, f } = segmentAt(time);
    const q = a.q.clone().slerp(b.q, f);
    const t = a.t.clone().lerp(b.t, f);
    const m = new THREE.Matrix4().makeRotationFromQuaternion(q);
    if (a.mirrored) m.multiply(new THREE.Matrix4().makeScale(1, 1, -1));
    m.setPosition(t);
    first.matrix.copy(m);
    first.updateMatrixWorld(true);
    // What was measured at the first keyframe shows there only; the cells of
    // a first contact show at its time.
    staticContacts.forEach((mesh) => (mesh.visible = time === 0));
    nearestMarks.forEach((marks) => (marks.visible = time === 0));
    pathContacts.forEach((c) => c.meshes.forEach((mesh) => (mesh.visible = c.time === time)));
    document.getElementById("time").textContent = time.toFixed(3);
    draw();
  };

  const line = element("div", undefined, "pair");
  const slider = element("input");
  slider.type = "range";
  slider.id = "path-slider";
  slider.min = "0";
  slider.max = String(keys.length - 1);
  slider.step = "any";
  slider.style.width = "22em";
  slider.style.verticalAlign = "middle";
  const ticks = element("datalist");
  ticks.id = "path-ticks";
  slider.setAttribute("list", ticks.id);
  line.append(`${scene.trees[0].name} along its path (${keys.length} keyframes), time `);
  line.append(element("span", "0.000"));
  line.lastChild.id = "time";
  line.append(element("br"), slider, ticks);
  pairsDiv.append(line);

  let start = 0;
  scene.pairs.forEach((pair) => {
    if (!pair.path) return;
    const row = element("div", undefined, "pair");
    row.append(`path past ${scene.trees[pair.b].name}: `);
    const text = element("span", pair.path.summary, "path-summary");
    text.id = `path-${pair.a}-${pair.b}`;
    row.append(text);
    if (pair.path.status === "contact") {
      const mark = new THREE.Mesh(dot, pathMaterial);
      const { a, b, f } = segmentAt(pair.path.time);
      mark.position.copy(a.t).lerp(b.t, f);
      mark.scale.setScalar(dotSize * 0.016);
      mark.renderOrder = 12;
      pathMarks.add(mark);
      contactMarks.push(mark.position.toArray().join(","));
    }
    if (pair.path.time !== null) {
      const meshes = [];
      const cellsA = new Float32Array(bytesOf(pair.path.cellsA));
      const cellsB = new Float32Array(bytesOf(pair.path.cellsB));
      if (cellsA.length > 0) meshes.push(contactCubes(cellsA));
      if (cellsB.length > 0) meshes.push(contactCubes(cellsB));
      if (meshes[0] && cellsA.length > 0) groups[pair.a].add(meshes[0]);
      if (cellsB.length > 0) groups[pair.b].add(meshes[meshes.length - 1]);
      pathContacts.push({ time: pair.path.time, meshes });
      const tick = element("option");
      tick.value = String(pair.path.time);
      ticks.append(tick);
      const go = element("button", "show");
      go.addEventListener("click", () => {
        slider.value = String(pair.path.time);
        setTime(pair.path.time);
      });
      row.append(" ", go);
      if (start === 0 || pair.path.time < start) start = pair.path.time;
    }
    pairsDiv.append(row);
  });
  body.dataset.pathContacts = contactMarks.join(";");
  const key = element("div", undefined, "pair");
  const swatch = element("span", undefined, "swatch");
  swatch.style.background = scene.pathColor;
  key.append(swatch, `the path of ${scene.trees[0].name}'s origin: a dot at each keyframe`);
  if (contactMarks.length > 0) key.append(", a large dot at each first contact");
  pairsDiv.append(key);
  slider.addEventListener("input", () => setTime(Number(slider.value)));
  slider.value = String(start);
  body.dataset.pathTime = String(start);
  setTimeout(() => setTime(start), 0);
}

if (box.isEmpty()) box.setFromCenterAndSize(new THREE.Vector3(), new THREE.Vector3(1, 1, 1));
const center = box.getCenter(new THREE.Vector3());
const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-6);
const camera = new THREE.PerspectiveCamera(35, 1, radius / 100, radius * 100);
camera.up.set(0, 0, 1);
camera.position.copy(center).add(new THREE.Vector3(1, -1.2, 0.9).normalize().multiplyScalar(radius * 3.4));
camera.lookAt(center);

function draw() {
  if (renderer) renderer.render(world, camera);
}

function fit() {
  const w = Math.max(view.clientWidth, 1), h = Math.max(view.clientHeight, 1);
  camera.aspect = w / h;
  camera.updateProjectionMatrix();
  if (renderer) renderer.setSize(w, h);
  // Wide lines are drawn in pixels of the screen.
  lineMaterials.forEach((m) => m.resolution.set(w, h));
  draw();
}

if (renderer) {
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  view.append(renderer.domElement);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.target.copy(center);
  controls.update();
  controls.addEventListener("change", draw);
  window.addEventListener("resize", fit);
  fit();
  // The first frame is on the screen once the browser has painted after it.
  requestAnimationFrame(() => {
    draw();
    body.dataset.frame = "1";
    body.dataset.resources = String(performance.getEntriesByType("resource").length);
    const r = document.getElementById("legend").getBoundingClientRect();
    body.dataset.legend = [r.x, r.y, r.width, r.height].join(",");
    document.title = "korviz scene: drawn";
  });
}
