// The closedness check of meshes before solid filling: edges after welding
// vertices with equal coordinates, counted by how many triangles use each
// and in which direction.
#include "Voxelize.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korviz::io {

EdgeReport CheckEdges(const MeshView& mesh) {
  // Weld: vertices with equal coordinates get the smallest such index.
  std::vector<std::uint32_t> order(mesh.nbVertices);
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::uint32_t>(i);
  auto less = [&mesh](std::uint32_t a, std::uint32_t b) {
    const double* pa = mesh.vertices + 3 * static_cast<std::size_t>(a);
    const double* pb = mesh.vertices + 3 * static_cast<std::size_t>(b);
    if (pa[0] != pb[0])
      return pa[0] < pb[0];
    if (pa[1] != pb[1])
      return pa[1] < pb[1];
    if (pa[2] != pb[2])
      return pa[2] < pb[2];
    return a < b;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<std::uint32_t> weld(mesh.nbVertices);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool same = i > 0 && std::equal(mesh.vertices + 3 * std::size_t{order[i - 1]},
                                          mesh.vertices + 3 * std::size_t{order[i - 1]} + 3,
                                          mesh.vertices + 3 * std::size_t{order[i]});
    weld[order[i]] = same ? weld[order[i - 1]] : order[i];
  }
  std::vector<std::uint64_t> edges;
  edges.reserve(3 * mesh.nbTriangles);
  for (std::size_t t = 0; t < mesh.nbTriangles; ++t) {
    std::uint64_t w[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = mesh.triangles[3 * t + k];
      if (v >= mesh.nbVertices)
        throw std::invalid_argument("triangle " + std::to_string(t) + " uses vertex " +
                                    std::to_string(v) + " of " + std::to_string(mesh.nbVertices));
      w[k] = weld[v];
    }
    // A triangle with a repeated corner has no inside to bound: it neither
    // opens nor closes the surface.
    if (w[0] == w[1] || w[1] == w[2] || w[2] == w[0])
      continue;
    // The edge's welded ends, lower first, and whether the triangle runs
    // from the higher to the lower (bit 0); vertex indices are below 2^32.
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t from = w[k], to = w[(k + 1) % 3];
      const std::uint64_t a = std::min(from, to), b = std::max(from, to);
      edges.push_back((a << 33) | (b << 1) | (from > to ? 1u : 0u));
    }
  }
  std::sort(edges.begin(), edges.end());
  EdgeReport report;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i, backward = 0;
    for (; j < edges.size() && edges[j] >> 1 == edges[i] >> 1; ++j)
      backward += edges[j] & 1u;
    const std::size_t uses = j - i;
    ++report.edges;
    if (uses == 1)
      ++report.openEdges;
    else if (uses > 2) {
      // Surfaces that touch along the edge, each wound its own way round
      // it: as many triangles run along it one way as the other.
      if (uses % 2 == 0 && 2 * backward == uses)
        ++report.pinched;
      else
        ++report.overShared;
    }
    i = j;
  }
  return report;
}

} // namespace korviz::io
