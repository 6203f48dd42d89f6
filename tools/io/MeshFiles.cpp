// Meshes through Assimp: triangulated, every mesh of the scene joined into
// one vertex and index array, each placed by the transforms of the nodes
// that use it (once per use). Meshes no node uses (PLY point clouds) are
// taken as they are.
#include "GeometryFiles.h"
#include "StreamFiles.h"

#include <assimp/Importer.hpp>
#include <assimp/importerdesc.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

namespace korviz::io {

bool HaveAssimp() {
  return true;
}

Geometry ReadMeshFile(const std::string& path) {
  const std::string name = DisplayName(path, false);
  Assimp::Importer importer;
  // Colors, normals, texture coordinates and materials are not needed.
  importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, aiComponent_NORMALS | aiComponent_COLORS |
                                                          aiComponent_TEXCOORDS |
                                                          aiComponent_MATERIALS);
  // Assimp's own vertex joining doubles the peak memory of a large STL and
  // its time; vertices are welded below instead.
  const unsigned int flags = aiProcess_Triangulate | aiProcess_RemoveComponent;
  const aiScene* scene = nullptr;
  if (path == "-") {
    const std::vector<unsigned char> bytes = ReadWholeFile(path);
    scene = importer.ReadFileFromMemory(bytes.data(), bytes.size(), flags);
  } else {
    // Name a missing, unreadable or directory input plainly (Assimp's own
    // message for these is vague).
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
      throw Error(ErrorKind::IoFailure, name + ": is a directory, not a file");
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe)
      throw Error(ErrorKind::IoFailure, name + ": cannot open: " + std::strerror(errno));
    std::fclose(probe);
    scene = importer.ReadFile(path, flags);
  }
  if (!scene)
    throw Error(ErrorKind::BadInput,
                name + ": not a mesh Assimp can read: " + importer.GetErrorString());
  Geometry geometry;
  // Vertices with equal coordinates (after their node's transform) are
  // welded as they are copied: STL stores every triangle's corners apart,
  // and one copy each is a third of the memory.
  struct Hash {
    std::size_t operator()(const std::array<double, 3>& p) const {
      std::size_t h = 0;
      for (double c : p)
        h = h * 0x9E3779B97F4A7C15ull + std::hash<double>()(c);
      return h;
    }
  };
  std::unordered_map<std::array<double, 3>, std::uint32_t, Hash> welded;
  std::vector<std::uint32_t> index;
  auto add = [&](const aiMesh* mesh, const aiMatrix4x4& transform, unsigned int m) {
    index.resize(mesh->mNumVertices);
    for (unsigned int v = 0; v < mesh->mNumVertices; ++v) {
      const aiVector3D& p = mesh->mVertices[v];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        throw Error(ErrorKind::BadInput, name + ": vertex " + std::to_string(v) + " of mesh " +
                                             std::to_string(m) + " is not finite");
      // The node transform in double precision, as the placement is.
      const aiMatrix4x4& t = transform;
      const double x = p.x, y = p.y, z = p.z;
      const std::array<double, 3> q = {t.a1 * x + t.a2 * y + t.a3 * z + double(t.a4),
                                       t.b1 * x + t.b2 * y + t.b3 * z + double(t.b4),
                                       t.c1 * x + t.c2 * y + t.c3 * z + double(t.c4)};
      const std::size_t next = geometry.vertices.size() / 3;
      if (next >= 0xFFFFFFFFu)
        throw Error(ErrorKind::BadInput, name + ": more than 2^32 - 1 vertices");
      const auto [it, added] = welded.emplace(q, static_cast<std::uint32_t>(next));
      if (added)
        geometry.vertices.insert(geometry.vertices.end(), q.begin(), q.end());
      index[v] = it->second;
    }
    for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices == 0 || face.mNumIndices > 3)
        continue; // triangulated: none are left
      const unsigned int* i = face.mIndices;
      // Points and segments become triangles with repeated corners.
      const unsigned int a = i[0], b = i[face.mNumIndices > 1 ? 1 : 0], c = i[face.mNumIndices - 1];
      for (unsigned int k : {a, b, c})
        geometry.triangles.push_back(index[k]);
    }
  };
  std::vector<bool> used(scene->mNumMeshes, false);
  auto walk = [&](auto&& self, const aiNode* node, const aiMatrix4x4& parent) -> void {
    if (!node)
      return;
    const aiMatrix4x4 transform = parent * node->mTransformation;
    for (unsigned int k = 0; k < node->mNumMeshes; ++k)
      if (node->mMeshes[k] < scene->mNumMeshes) {
        used[node->mMeshes[k]] = true;
        add(scene->mMeshes[node->mMeshes[k]], transform, node->mMeshes[k]);
      }
    for (unsigned int c = 0; c < node->mNumChildren; ++c)
      self(self, node->mChildren[c], transform);
  };
  walk(walk, scene->mRootNode, aiMatrix4x4());
  for (unsigned int m = 0; m < scene->mNumMeshes; ++m)
    if (!used[m])
      add(scene->mMeshes[m], aiMatrix4x4(), m);
  if (geometry.vertices.empty())
    throw Error(ErrorKind::BadInput, name + ": no vertices in the file");
  // A file of vertices without faces (a PLY point cloud) is a point cloud.
  bool allPoints = true;
  for (std::size_t t = 0; t < geometry.triangles.size() && allPoints; t += 3)
    allPoints = geometry.triangles[t] == geometry.triangles[t + 1] &&
                geometry.triangles[t] == geometry.triangles[t + 2];
  geometry.pointsOnly = allPoints;
  if (allPoints)
    geometry.triangles.clear();
  const aiImporterDesc* desc = nullptr;
  const std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty())
    desc = importer.GetImporterInfo(importer.GetImporterIndex(extension.c_str()));
  geometry.format = desc ? desc->mName : "mesh";
  return geometry;
}

} // namespace korviz::io
