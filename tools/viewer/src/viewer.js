// The scene page's script: reads the scene korviz embedded in the page
// (#korviz-scene), draws each tree's boundary surface under its placement,
// the contact cells and the nearest pair, and the legend. Bundled with
// three.js into one script by esbuild (see CMakeLists.txt beside it).
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";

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
    const cube = new THREE.BoxGeometry(2, 2, 2);
    const mesh = new THREE.InstancedMesh(cube, contactMaterial, cells.length / 4);
    const m = new THREE.Matrix4();
    for (let i = 0; i < cells.length / 4; ++i) {
      const h = cells[4 * i + 3] * 1.004;
      m.makeScale(h, h, h);
      m.setPosition(cells[4 * i], cells[4 * i + 1], cells[4 * i + 2]);
      mesh.setMatrixAt(i, m);
    }
    mesh.instanceMatrix.needsUpdate = true;
    group.add(mesh);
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
});

const view = document.getElementById("view");
let renderer = null;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
} catch (e) {
  pairsDiv.append(element("div", "This browser cannot draw WebGL: " + e.message, "note"));
  body.dataset.frame = "no-webgl";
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
