#include "Render.h"

#include "Boundary.h"
#include "Errors.h"
#include "Placement.h"

#include <KORVizProximity.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace korviz::io {

namespace {

struct Vec {
  double x, y, z;
};
Vec operator*(double s, Vec a) {
  return {s * a.x, s * a.y, s * a.z};
}
Vec operator+(Vec a, Vec b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
double Dot(Vec a, Vec b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec Cross(Vec a, Vec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec Unit(Vec a) {
  return (1.0 / std::sqrt(Dot(a, a))) * a;
}
Vec Of(const float* p) {
  return {p[0], p[1], p[2]};
}
double At(Vec a, int i) {
  return i == 0 ? a.x : i == 1 ? a.y : a.z;
}

// Orthographic camera: `toward` points from the scene to the viewer.
struct Camera {
  Vec toward, right, up;
  explicit Camera(View view) {
    Vec z{0, 0, 1};
    switch (view) {
    case View::X:
      toward = {1, 0, 0};
      break;
    case View::Y:
      toward = {0, -1, 0};
      break;
    case View::Z:
      toward = {0, 0, 1};
      z = {0, 1, 0};
      break;
    case View::Iso:
      toward = Unit({1, -1, 1});
      break;
    }
    right = Unit(Cross(z, toward));
    up = Cross(toward, right);
  }
};

// The tree colors (the viewer's, but the first tree keeps the blue pictures
// have always had), then the contact color, which no tree takes.
constexpr double kTints[][3] = {{0.55, 0.72, 0.95},
                                {0xe3 / 255.0, 0xa3 / 255.0, 0x3b / 255.0},
                                {0x6c / 255.0, 0xbf / 255.0, 0x73 / 255.0},
                                {0xa7 / 255.0, 0x7f / 255.0, 0xd1 / 255.0},
                                {0x47 / 255.0, 0xb5 / 255.0, 0xb0 / 255.0}};
constexpr double kContactTint[3] = {0xe0 / 255.0, 0x31 / 255.0, 0x2b / 255.0};

struct Canvas {
  int size;
  double scale, offsetX, offsetY; // pixel = (screen - low) * scale + offset
  double lowX, lowY, nearest, farthest;
  std::vector<float> depth; // larger is nearer
  std::vector<float> shade; // 0 where nothing was drawn
  std::vector<unsigned char> owner;
  unsigned char drawing = 1; // the owner of what Pixel draws
  Vec light;
  std::uint64_t faces = 0;

  Canvas(const Camera& cam, int pixels) : size(pixels) {
    depth.assign(std::size_t(size) * std::size_t(size), -std::numeric_limits<float>::infinity());
    shade.assign(depth.size(), 0.0f);
    owner.assign(depth.size(), 0);
    light = Unit(cam.toward + 0.5 * cam.up + 0.3 * cam.right);
  }

  // The placed cells span low..high along right, up and toward (low <= high).
  void Frame(const double low[3], const double high[3]) {
    const double margin = 0.04 * size;
    const double span = std::max({high[0] - low[0], high[1] - low[1], 1e-30});
    scale = (size - 2 * margin) / span;
    lowX = low[0];
    lowY = low[1];
    offsetX = margin + 0.5 * ((size - 2 * margin) - (high[0] - low[0]) * scale);
    offsetY = margin + 0.5 * ((size - 2 * margin) - (high[1] - low[1]) * scale);
    nearest = high[2];
    farthest = low[2];
  }

  // The shade of a face of normal n at depth z (larger is nearer), never 0.
  float Shade(Vec n, double z) const {
    const double lambert = std::max(0.0, Dot(n, light));
    return ShadeOf(lambert, z);
  }
  float ShadeOf(double lambert, double z) const {
    const double t = farthest < nearest ? (z - farthest) / (nearest - farthest) : 1.0;
    return static_cast<float>((0.3 + 0.7 * lambert) * (0.45 + 0.55 * t)) + 1e-6f;
  }

  // A flat quad with corners q (in space), normal n, counter-clockwise seen
  // from outside; drawn when it faces the viewer.
  void Quad(const Camera& cam, const Vec q[4], Vec n) {
    if (Dot(n, cam.toward) <= 0.0)
      return;
    const double lambert = std::max(0.0, Dot(n, light));
    double px[4], py[4], pz[4];
    for (int i = 0; i < 4; ++i) {
      px[i] = (Dot(q[i], cam.right) - lowX) * scale + offsetX;
      py[i] = (Dot(q[i], cam.up) - lowY) * scale + offsetY;
      pz[i] = Dot(q[i], cam.toward);
    }
    bool drawn = false;
    drawn |= Triangle(px, py, pz, 0, 1, 2, lambert);
    drawn |= Triangle(px, py, pz, 0, 2, 3, lambert);
    if (!drawn) {
      // Smaller than a pixel, between pixel centers: the pixel holding its
      // middle shows it, so that fine or sparse cells do not vanish.
      const double cx = 0.25 * (px[0] + px[1] + px[2] + px[3]);
      const double cy = 0.25 * (py[0] + py[1] + py[2] + py[3]);
      const double cz = 0.25 * (pz[0] + pz[1] + pz[2] + pz[3]);
      drawn =
          Pixel(static_cast<int>(std::floor(cx)), static_cast<int>(std::floor(cy)), cz, lambert);
    }
    faces += drawn ? 1 : 0;
  }

  bool Triangle(const double* px, const double* py, const double* pz, int a, int b, int c,
                double lambert) {
    const double area = (px[b] - px[a]) * (py[c] - py[a]) - (px[c] - px[a]) * (py[b] - py[a]);
    if (!(std::fabs(area) > 0.0))
      return false;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({px[a], px[b], px[c]}))));
    const int x1 = std::min(size - 1, static_cast<int>(std::ceil(std::max({px[a], px[b], px[c]}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({py[a], py[b], py[c]}))));
    const int y1 = std::min(size - 1, static_cast<int>(std::ceil(std::max({py[a], py[b], py[c]}))));
    bool drawn = false;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double sx = x + 0.5, sy = y + 0.5;
        // Barycentric weights; a pixel on a shared edge goes to both faces,
        // the depth test decides.
        const double wa = ((px[b] - sx) * (py[c] - sy) - (px[c] - sx) * (py[b] - sy)) / area;
        const double wb = ((px[c] - sx) * (py[a] - sy) - (px[a] - sx) * (py[c] - sy)) / area;
        const double wc = 1.0 - wa - wb;
        const double e = -1e-9;
        if (wa < e || wb < e || wc < e)
          continue;
        drawn |= Pixel(x, y, wa * pz[a] + wb * pz[b] + wc * pz[c], lambert);
      }
    return drawn;
  }

  // One sample at depth z (larger is nearer), kept when nearest so far.
  bool Pixel(int x, int y, double z, double lambert) {
    if (x < 0 || y < 0 || x >= size || y >= size)
      return false;
    const std::size_t i = static_cast<std::size_t>(y) * std::size_t(size) + std::size_t(x);
    if (z <= depth[i])
      return false;
    depth[i] = static_cast<float>(z);
    shade[i] = ShadeOf(lambert, z);
    owner[i] = drawing;
    return true;
  }

  Picture Colors() const {
    Picture picture;
    picture.width = picture.height = size;
    picture.facesDrawn = faces;
    picture.rgb.resize(std::size_t(size) * std::size_t(size) * 3);
    picture.owner.resize(std::size_t(size) * std::size_t(size));
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // Screen y grows upwards, picture rows downwards.
        const std::size_t from = std::size_t(size - 1 - y) * std::size_t(size) + std::size_t(x);
        const std::size_t to = std::size_t(y) * std::size_t(size) + std::size_t(x);
        const float s = shade[from];
        const unsigned char who = s > 0.0f ? owner[from] : 0;
        picture.owner[to] = who;
        picture.pixelsDrawn += who != 0 ? 1 : 0;
        picture.contactPixels += who == kContactOwner ? 1 : 0;
        const double* tint = who == kContactOwner
                                 ? kContactTint
                                 : kTints[(who == 0 ? 0 : who - 1) % std::size(kTints)];
        unsigned char* px = &picture.rgb[to * 3];
        for (int k = 0; k < 3; ++k)
          px[k] = who != 0
                      ? static_cast<unsigned char>(std::lround(255.0 * std::min(1.0, tint[k] * s)))
                      : 255;
      }
    return picture;
  }
};

// How far a cube of half size h, lying along `frame`, reaches from its center
// along a direction.
double Reach(const Vec frame[3], Vec d, double h) {
  return h *
         (std::fabs(Dot(d, frame[0])) + std::fabs(Dot(d, frame[1])) + std::fabs(Dot(d, frame[2])));
}

void Frame(const Placement& place, Vec frame[3]) {
  for (int a = 0; a < 3; ++a)
    frame[a] = Of(place.Axis(a));
}

// Every cell's front faces (placements under which cells do not touch).
void DrawCellFaces(const TreeWalk& tree, const Placement& place, const Camera& cam,
                   Canvas& canvas) {
  Vec frame[3];
  Frame(place, frame);
  tree.ForEachLeaf([&](const float* c, float h) {
    for (int a = 0; a < 3; ++a)
      for (int side = -1; side <= 1; side += 2) {
        const Vec n = double(side) * frame[a];
        if (Dot(n, cam.toward) <= 0.0)
          continue;
        // The face's corners: +side on axis a, all four on the other two.
        const int b = (a + 1) % 3, d = (a + 2) % 3;
        static constexpr int kRound[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        Vec q[4];
        for (int i = 0; i < 4; ++i) {
          int s[3];
          s[a] = side;
          s[b] = kRound[i][0];
          s[d] = kRound[i][1];
          float v[3];
          place.Corner(c, h, s, v);
          q[i] = Of(v);
        }
        canvas.Quad(cam, q, n);
      }
  });
}

// A node of the hierarchy: mask `index` at `level` (the root: level 0, index
// 0), or a leaf cell when level is the tree's depth.
struct Node {
  float center[3];
  float halfSize;
  unsigned int level, index;
  std::uint32_t at[3]; // the cell's position from the root's low corner, at its level
};

// The extremes along right, up and toward of the placed leaf cubes, each leaf
// measured as a walk over every cell measures it (its center placed in
// single precision, then the reach of its cube along the frame).
//
// A node is dropped when none of its cells can pass any extreme found so
// far. A cell of a node of center C and half size H has its center within
// H - h of C on each axis and its cube h around that, so along a unit
// direction u its placed cube lies within Dot(P(C), u) +- (H - h) * SM + h *
// SF, SM and SF the sums of |Dot(u, column)| of the placement's matrix and
// of the drawn frame; max(SM, SF) * H covers both. Rounding: every center
// comes from the root by one single-precision addition a level, and placing
// it costs three more, each off by at most 2^-24 of the magnitude |M| (|C| +
// H) + |T|; the slack allows (levels + 8) times 48 of those, so it errs
// towards keeping a node. Dropping a node then changes no extreme, and max
// and min do not depend on the order they see the cells in.
void ExtentsOnView(const KORVizPreparedTree& tree, const Placement& place, const float* m,
                   const Vec axes[3], double low[3], double high[3]) {
  const unsigned int depth = tree.GetNbLevels();
  Vec frame[3];
  Frame(place, frame);
  const Vec columns[3] = {m ? Vec{m[0], m[1], m[2]} : Vec{1, 0, 0},
                          m ? Vec{m[3], m[4], m[5]} : Vec{0, 1, 0},
                          m ? Vec{m[6], m[7], m[8]} : Vec{0, 0, 1}};
  const float* root = tree.GetCenter();
  const double rootH = tree.GetHalfSize();
  double magnitude = 0.0;
  for (int i = 0; i < 3; ++i) {
    double row = m ? std::fabs(double(m[9 + i])) : 0.0;
    for (int k = 0; k < 3; ++k)
      row += std::fabs(At(columns[k], i)) * (std::fabs(double(root[k])) + rootH);
    magnitude = std::max(magnitude, row);
  }
  const double slack = (double(depth) + 8.0) * 48.0 * std::ldexp(magnitude, -24) + 1e-300;
  double spread[3];
  for (int a = 0; a < 3; ++a) {
    double sm = 0.0, sf = 0.0;
    for (int k = 0; k < 3; ++k) {
      sm += std::fabs(Dot(axes[a], columns[k]));
      sf += std::fabs(Dot(axes[a], frame[k]));
    }
    spread[a] = std::max(sm, sf);
  }

  std::vector<Node> stack;
  stack.push_back({{root[0], root[1], root[2]}, tree.GetHalfSize(), 0, 0, {0, 0, 0}});
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    float p[3];
    place.Point(n.center, p);
    if (n.level == depth) {
      for (int a = 0; a < 3; ++a) {
        const double at = Dot(Of(p), axes[a]), r = Reach(frame, axes[a], n.halfSize);
        low[a] = std::min(low[a], at - r);
        high[a] = std::max(high[a], at + r);
      }
      continue;
    }
    bool useful = false;
    for (int a = 0; a < 3 && !useful; ++a) {
      const double at = Dot(Of(p), axes[a]), r = spread[a] * n.halfSize + slack;
      useful = at + r > high[a] || at - r < low[a];
    }
    if (!useful)
      continue;
    const unsigned int mask = tree.GetMask(n.level, n.index);
    unsigned int child = n.level + 1 < depth ? tree.GetFirstChild(n.level, n.index) : 0;
    for (int o = 0; o < 8; ++o) {
      if (!((mask >> o) & 1u))
        continue;
      Node c;
      GetChildPosition(n.center, n.halfSize, o, c.center, c.halfSize);
      c.level = n.level + 1;
      c.index = n.level + 1 < depth ? child++ : 0;
      stack.push_back(c);
    }
  }
}

// A tree's first leaf cell along the pixels' rays, in its own frame.
class Caster {
public:
  // d: the rays' direction in space.
  Caster(const PictureTree& t, const Placement& place, Vec d)
      : tree_(*t.tree),
        depth_(tree_.GetNbLevels()),
        contacts_(t.contacts) {
    // The leaf cells' faces where the boundary drawn as a mesh has them (a
    // face between two cells at the upper cell's low corner), so that the
    // shading and the edges of its pictures stay; deeper trees have been
    // drawn cell by cell, each its own cube.
    if (depth_ <= TreeWalk::kMaxPlaneLevels)
      lattice_.emplace(TreeWalk(tree_));
    Frame(place, frame_);
    const float* m = t.placement;
    // x = M^-1 (w - T): the rows of the inverse are the columns' cross
    // products over the determinant.
    const Vec c0 = m ? Vec{m[0], m[1], m[2]} : Vec{1, 0, 0};
    const Vec c1 = m ? Vec{m[3], m[4], m[5]} : Vec{0, 1, 0};
    const Vec c2 = m ? Vec{m[6], m[7], m[8]} : Vec{0, 0, 1};
    const double det = Dot(c0, Cross(c1, c2));
    inverse_[0] = (1.0 / det) * Cross(c1, c2);
    inverse_[1] = (1.0 / det) * Cross(c2, c0);
    inverse_[2] = (1.0 / det) * Cross(c0, c1);
    shift_ = m ? Vec{m[9], m[10], m[11]} : Vec{0, 0, 0};
    int flip = 0;
    for (int a = 0; a < 3; ++a) {
      dir_[a] = Dot(inverse_[a], d);
      parallel_[a] = dir_[a] == 0.0;
      inv_[a] = parallel_[a] ? 0.0 : 1.0 / dir_[a];
      flip |= (dir_[a] < 0.0 ? 1 : 0) << a;
    }
    // Children in an order the ray meets them: along each axis the half it
    // enters first, then the other. A cell the ray meets before another lies
    // no further along any axis (seen along the ray's direction), so its
    // flipped position bits are a subset of the other's and it comes first
    // in ascending order of them; the first leaf a depth-first descent in
    // this order meets is the nearest.
    for (int k = 0; k < 8; ++k) {
      const int g = k ^ flip;
      const int x = g & 1, y = (g >> 1) & 1, z = (g >> 2) & 1;
      // GetChildPosition's numbering: x is + when bits 0 and 1 differ.
      order_[k] = (x ^ y) | y << 1 | z << 2;
    }
  }

  struct Hit {
    double t;
    int axis;
    bool contact;
  };

  // The tree's first leaf cell along w + t d, when it is met at some t <
  // best: then best becomes that t.
  bool Cast(Vec w, double& best, Hit& hit, std::vector<Node>& stack) const {
    const Vec rel{w.x - shift_.x, w.y - shift_.y, w.z - shift_.z};
    const double o[3] = {Dot(inverse_[0], rel), Dot(inverse_[1], rel), Dot(inverse_[2], rel)};
    stack.clear();
    double tin;
    int axis;
    const float* root = tree_.GetCenter();
    const Node top{{root[0], root[1], root[2]}, tree_.GetHalfSize(), 0, 0, {0, 0, 0}};
    if (!Enter(top, o, tin, axis, depth_ == 0) || !(tin < best))
      return false;
    if (depth_ == 0)
      return Found(tin, axis, 8, best, hit);
    stack.push_back(top);
    while (!stack.empty()) {
      const Node n = stack.back();
      stack.pop_back();
      const unsigned int mask = tree_.GetMask(n.level, n.index);
      const bool leaves = n.level + 1 == depth_;
      const unsigned int first = leaves ? 0 : tree_.GetFirstChild(n.level, n.index);
      // Pushed last to first, so that the first comes off the stack first.
      const std::size_t mark = stack.size();
      for (int k = 0; k < 8; ++k) {
        const int oct = order_[k];
        if (!((mask >> oct) & 1u))
          continue;
        Node c;
        GetChildPosition(n.center, n.halfSize, oct, c.center, c.halfSize);
        c.at[0] = n.at[0] << 1 | std::uint32_t((oct ^ (oct >> 1)) & 1);
        c.at[1] = n.at[1] << 1 | std::uint32_t((oct >> 1) & 1);
        c.at[2] = n.at[2] << 1 | std::uint32_t((oct >> 2) & 1);
        if (!Enter(c, o, tin, axis, leaves) || !(tin < best))
          continue;
        if (leaves)
          return Found(tin, axis, std::uint64_t{n.index} * 8 + std::uint64_t(oct), best, hit);
        c.level = n.level + 1;
        c.index = first + static_cast<unsigned int>(std::popcount(mask & ((1u << oct) - 1u)));
        stack.push_back(c);
      }
      std::reverse(stack.begin() + std::ptrdiff_t(mark), stack.end());
    }
    return false;
  }

  // The outward normal of the face the ray enters through, in space.
  Vec Normal(int axis) const { return (dir_[axis] > 0.0 ? -1.0 : 1.0) * frame_[axis]; }

private:
  // Where the line meets the closed cube of n, and the axis of the face it
  // enters through.
  bool Enter(const Node& n, const double o[3], double& tin, int& axis, bool leaf) const {
    double tout = std::numeric_limits<double>::infinity();
    tin = -tout;
    axis = 0;
    for (int a = 0; a < 3; ++a) {
      double lo, hi;
      if (leaf && lattice_) {
        lo = lattice_->points[a][n.at[a]];
        hi = lattice_->points[a][n.at[a] + 1];
      } else if (leaf) {
        lo = double(n.center[a] - n.halfSize);
        hi = double(n.center[a] + n.halfSize);
      } else {
        // A node's cube grown by 64 steps of the float spacing there: its
        // cells' faces, each rounded from its own center, may stand a few
        // steps outside the node's own rounded faces.
        const double c = n.center[a], h = n.halfSize;
        const double pad = std::ldexp(std::fabs(c) + h, -18);
        lo = c - h - pad;
        hi = c + h + pad;
      }
      if (parallel_[a]) {
        if (o[a] < lo || o[a] > hi)
          return false;
        continue;
      }
      double t0 = (lo - o[a]) * inv_[a], t1 = (hi - o[a]) * inv_[a];
      if (t0 > t1)
        std::swap(t0, t1);
      if (t0 > tin) {
        tin = t0;
        axis = a;
      }
      tout = std::min(tout, t1);
    }
    return tin <= tout;
  }

  bool Found(double t, int axis, std::uint64_t key, double& best, Hit& hit) const {
    best = t;
    hit.t = t;
    hit.axis = axis;
    hit.contact = std::binary_search(contacts_.begin(), contacts_.end(), key);
    return true;
  }

  const KORVizPreparedTree& tree_;
  unsigned int depth_;
  const std::vector<std::uint64_t>& contacts_;
  std::optional<boundary::Lattice> lattice_;
  Vec frame_[3], inverse_[3], shift_;
  double dir_[3], inv_[3];
  bool parallel_[3];
  int order_[8];
};

unsigned int Threads(unsigned int wanted, int rows) {
  unsigned int n =
      wanted != 0 ? wanted : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1u, std::min(n, static_cast<unsigned int>(rows)));
}

} // namespace

std::optional<View> ViewOf(const std::string& name) {
  if (name == "x")
    return View::X;
  if (name == "y")
    return View::Y;
  if (name == "z")
    return View::Z;
  if (name == "iso")
    return View::Iso;
  return std::nullopt;
}

Picture RenderPicture(const std::vector<PictureTree>& trees, const PictureOptions& options) {
  if (trees.size() > kMaxPictureTrees)
    throw Error(ErrorKind::BadArgument,
                "a picture holds at most " + std::to_string(kMaxPictureTrees) + " trees");
  const int size = options.size;
  const Camera cam(options.view);
  const Vec axes[3] = {cam.right, cam.up, cam.toward};
  const double inf = std::numeric_limits<double>::infinity();
  double low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
  for (std::size_t t = 0; t < trees.size(); ++t)
    for (int i = 0; trees[t].placement && i < 12; ++i)
      if (!std::isfinite(trees[t].placement[i]))
        throw Error(ErrorKind::BadArgument,
                    "the placement of tree " + std::to_string(t + 1) + ": a value is not finite");
  std::vector<Placement> places;
  for (const PictureTree& t : trees) {
    places.emplace_back(t.placement);
    ExtentsOnView(*t.tree, places.back(), t.placement, axes, low, high);
  }
  Canvas canvas(cam, size);
  if (!(low[0] <= high[0]))
    return canvas.Colors();
  canvas.Frame(low, high);

  // Rigid trees: one ray a pixel, the nearest hit over the trees (the first
  // tree of equal depth keeps the pixel).
  std::vector<Caster> casters;
  std::vector<unsigned char> owners;
  for (std::size_t t = 0; t < trees.size(); ++t)
    if (places[t].Rigid()) {
      casters.emplace_back(trees[t], places[t], -1.0 * cam.toward);
      owners.push_back(static_cast<unsigned char>(t + 1));
    }
  if (!casters.empty()) {
    const unsigned int threads = Threads(options.threads, size);
    auto rows = [&](unsigned int first) {
      std::vector<Node> stack;
      for (int y = int(first); y < size; y += int(threads))
        for (int x = 0; x < size; ++x) {
          const double u = (x + 0.5 - canvas.offsetX) / canvas.scale + canvas.lowX;
          const double v = (y + 0.5 - canvas.offsetY) / canvas.scale + canvas.lowY;
          // On the plane of the nearest depth, looking along -toward: depth
          // is nearest - t.
          const Vec w = u * cam.right + v * cam.up + canvas.nearest * cam.toward;
          double best = inf;
          Caster::Hit hit{}, h{};
          std::size_t by = casters.size();
          for (std::size_t c = 0; c < casters.size(); ++c)
            if (casters[c].Cast(w, best, h, stack)) {
              hit = h;
              by = c;
            }
          if (by == casters.size())
            continue;
          const std::size_t i = std::size_t(y) * std::size_t(size) + std::size_t(x);
          const double z = canvas.nearest - hit.t;
          canvas.depth[i] = static_cast<float>(z);
          canvas.shade[i] = canvas.Shade(casters[by].Normal(hit.axis), z);
          canvas.owner[i] = hit.contact ? kContactOwner : owners[by];
        }
    };
    // Rows a thread could not be started for are drawn here.
    std::vector<std::thread> pool;
    unsigned int started = 1;
    for (; started < threads; ++started) {
      try {
        pool.emplace_back(rows, started);
      } catch (const std::system_error&) {
        break;
      }
    }
    rows(0);
    for (unsigned int k = started; k < threads; ++k)
      rows(k);
    for (std::thread& t : pool)
      t.join();
  }
  // The others, drawn cell by cell into the same depth buffer.
  for (std::size_t t = 0; t < trees.size(); ++t)
    if (!places[t].Rigid()) {
      canvas.drawing = static_cast<unsigned char>(t + 1);
      DrawCellFaces(TreeWalk(*trees[t].tree), places[t], cam, canvas);
    }
  return canvas.Colors();
}

Picture RenderCells(const TreeWalk& tree, const float* placement, View view, int size) {
  std::vector<PictureTree> trees(1);
  trees[0].tree = &tree.Tree();
  trees[0].placement = placement;
  PictureOptions options;
  options.view = view;
  options.size = size;
  return RenderPicture(trees, options);
}

Picture RasterCells(const TreeWalk& tree, const float* placement, View view, int size) {
  const Placement place(placement);
  const Camera cam(view);
  Vec frame[3];
  Frame(place, frame);

  // First pass: the extent of the picture and of the depths.
  const double inf = std::numeric_limits<double>::infinity();
  double low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
  const Vec axes[3] = {cam.right, cam.up, cam.toward};
  tree.ForEachLeaf([&](const float* c, float h) {
    float p[3];
    place.Point(c, p);
    for (int a = 0; a < 3; ++a) {
      const double at = Dot(Of(p), axes[a]), r = Reach(frame, axes[a], h);
      low[a] = std::min(low[a], at - r);
      high[a] = std::max(high[a], at + r);
    }
  });

  Canvas canvas(cam, size);
  if (low[0] <= high[0]) {
    canvas.Frame(low, high);
    const bool sweep = place.Rigid() && tree.Levels() <= TreeWalk::kMaxPlaneLevels;
    if (sweep) {
      const boundary::Lattice lattice(tree);
      boundary::SweepBoundary(
          tree, true, [](const boundary::VertexPlane&) {},
          [&](const boundary::Face& f, const boundary::VertexPlane&, const boundary::VertexPlane&) {
            std::uint32_t corners[4][3];
            boundary::FaceCorners(f, corners);
            Vec q[4];
            for (int i = 0; i < 4; ++i) {
              float v[3];
              lattice.Point(place, corners[i], v);
              q[i] = Of(v);
            }
            canvas.Quad(cam, q, (f.positive ? 1.0 : -1.0) * frame[f.axis]);
          });
    } else {
      DrawCellFaces(tree, place, cam, canvas);
    }
  }
  return canvas.Colors();
}

PictureContacts MarkContacts(std::vector<PictureTree>& trees, float clearance,
                             std::size_t maxContacts) {
  PictureContacts out;
  if (!(clearance >= 0.0f) || !std::isfinite(clearance))
    throw Error(ErrorKind::BadArgument, "the clearance must be finite and at least 0");
  for (std::size_t t = 0; t < trees.size(); ++t) {
    try {
      KORVizCheckPlacement(trees[t].placement);
    } catch (const KORVizProximityError& e) {
      throw Error(ErrorKind::BadArgument,
                  "the placement of tree " + std::to_string(t + 1) + ": " +
                      (e.GetKind() == KORVizProximityError::NonRigidPlacement
                           ? "not rigid (the axes must be orthonormal within 1e-5)"
                           : "a value is not finite"));
    }
  }
  for (std::size_t o = 1; o < trees.size(); ++o) {
    KORVizClearanceRequest request;
    request.clearance = clearance;
    request.listContacts = 1;
    request.maxContacts = maxContacts;
    const KORVizClearanceResult r = trees[0].tree->SoundClearance(
        trees[0].placement, *trees[o].tree, trees[o].placement, request);
    out.pairs.push_back(r.contacts.size());
    out.complete.push_back(r.complete == 1);
    for (const KORVizContact& c : r.contacts) {
      trees[0].contacts.push_back(std::uint64_t{c.first.parentIndex} * 8 + c.first.octant);
      trees[o].contacts.push_back(std::uint64_t{c.second.parentIndex} * 8 + c.second.octant);
    }
  }
  for (PictureTree& t : trees) {
    std::sort(t.contacts.begin(), t.contacts.end());
    t.contacts.erase(std::unique(t.contacts.begin(), t.contacts.end()), t.contacts.end());
  }
  return out;
}

#if !KORVIZ_IO_HAS_PNG
void WritePng(const Picture&, OutputFile& out) {
  throw Error(ErrorKind::IoFailure, DisplayName(out.Path(), true) +
                                        ": this build has no PNG writer (libpng was not found)");
}
#endif

} // namespace korviz::io
