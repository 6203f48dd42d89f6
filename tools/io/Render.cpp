#include "Render.h"

#include "Boundary.h"
#include "Placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

struct Canvas {
  int size;
  double scale, offsetX, offsetY; // pixel = (screen - low) * scale + offset
  double lowX, lowY, nearest, farthest;
  std::vector<float> depth; // larger is nearer
  std::vector<float> shade; // 0 where nothing was drawn
  Vec light;
  std::uint64_t faces = 0;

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
    const double t = farthest < nearest ? (z - farthest) / (nearest - farthest) : 1.0;
    shade[i] = static_cast<float>((0.3 + 0.7 * lambert) * (0.45 + 0.55 * t)) + 1e-6f;
    return true;
  }
};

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

Picture RenderCells(const TreeWalk& tree, const float* placement, View view, int size) {
  const Placement place(placement);
  const Camera cam(view);
  const Vec frame[3] = {Of(place.Axis(0)), Of(place.Axis(1)), Of(place.Axis(2))};
  // How far a cube of half size h reaches from its center along a direction.
  auto reach = [&](Vec d, double h) {
    return h * (std::fabs(Dot(d, frame[0])) + std::fabs(Dot(d, frame[1])) +
                std::fabs(Dot(d, frame[2])));
  };

  // First pass: the extent of the picture and of the depths.
  const double inf = std::numeric_limits<double>::infinity();
  double low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
  const Vec axes[3] = {cam.right, cam.up, cam.toward};
  tree.ForEachLeaf([&](const float* c, float h) {
    float p[3];
    place.Point(c, p);
    for (int a = 0; a < 3; ++a) {
      const double at = Dot(Of(p), axes[a]), r = reach(axes[a], h);
      low[a] = std::min(low[a], at - r);
      high[a] = std::max(high[a], at + r);
    }
  });

  Canvas canvas;
  canvas.size = size;
  canvas.depth.assign(std::size_t(size) * std::size_t(size),
                      -std::numeric_limits<float>::infinity());
  canvas.shade.assign(canvas.depth.size(), 0.0f);
  canvas.light = Unit(cam.toward + 0.5 * cam.up + 0.3 * cam.right);
  Picture picture;
  picture.width = picture.height = size;
  if (low[0] <= high[0]) {
    const double margin = 0.04 * size;
    const double span = std::max({high[0] - low[0], high[1] - low[1], 1e-30});
    canvas.scale = (size - 2 * margin) / span;
    canvas.lowX = low[0];
    canvas.lowY = low[1];
    canvas.offsetX = margin + 0.5 * ((size - 2 * margin) - (high[0] - low[0]) * canvas.scale);
    canvas.offsetY = margin + 0.5 * ((size - 2 * margin) - (high[1] - low[1]) * canvas.scale);
    canvas.nearest = high[2];
    canvas.farthest = low[2];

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
  }

  picture.facesDrawn = canvas.faces;
  picture.rgb.resize(std::size_t(size) * std::size_t(size) * 3);
  const double tint[3] = {0.55, 0.72, 0.95};
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // Screen y grows upwards, picture rows downwards.
      const float s = canvas.shade[std::size_t(size - 1 - y) * std::size_t(size) + std::size_t(x)];
      unsigned char* px = &picture.rgb[(std::size_t(y) * std::size_t(size) + std::size_t(x)) * 3];
      for (int k = 0; k < 3; ++k)
        px[k] = s > 0.0f
                    ? static_cast<unsigned char>(std::lround(255.0 * std::min(1.0, tint[k] * s)))
                    : 255;
    }
  return picture;
}

#if !KORVIZ_IO_HAS_PNG
void WritePng(const Picture&, OutputFile& out) {
  throw Error(ErrorKind::IoFailure, DisplayName(out.Path(), true) +
                                        ": this build has no PNG writer (libpng was not found)");
}
#endif

} // namespace korviz::io
