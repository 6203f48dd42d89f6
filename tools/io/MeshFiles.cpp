// Meshes through Assimp: triangulated, every mesh of the scene joined into
// one vertex and index array, each placed by the transforms of the nodes
// that use it (once per use). Meshes no node uses (PLY point clouds) are
// taken as they are.
#include "GeometryFiles.h"
#include "MeshCheck.h"
#include "StreamFiles.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/MemoryIOWrapper.h>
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

namespace {

// Assimp reads the file from the bytes that were checked (so that what it
// parses cannot change in between); the files it refers to (materials,
// buffers) from disk, regular files only: never a device or a pipe.
class CheckedFiles : public Assimp::DefaultIOSystem {
public:
  CheckedFiles(std::string main, const std::vector<unsigned char>& bytes)
      : main(std::move(main)),
        bytes(bytes) {}

  bool Exists(const char* file) const override { return file == main || Regular(file); }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    if (file == main)
      return new Assimp::MemoryIOStream(bytes.data(), bytes.size());
    if (!Regular(file))
      return nullptr;
    return DefaultIOSystem::Open(file, mode);
  }

private:
  static bool Regular(const char* file) {
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
  }
  const std::string main;
  const std::vector<unsigned char>& bytes;
};

} // namespace

Geometry ReadMeshFile(const std::string& path) {
  const std::string name = DisplayName(path, false);
  const std::string extension =
      path == "-" ? std::string() : std::filesystem::path(path).extension().string();
  const std::vector<unsigned char> bytes =
      ReadWholeFile(path, [&](const unsigned char* data, std::size_t size, bool whole) {
        CheckMeshStart(data, size, whole, name, extension);
      });
  return ReadMeshBytes(bytes, path, extension);
}

Geometry ReadMeshBytes(const std::vector<unsigned char>& bytes, const std::string& path,
                       const std::string& extension) {
  const std::string name = DisplayName(path, false);
  if (bytes.empty())
    throw Error(ErrorKind::BadInput, name + ": an empty file, no mesh");
  CheckMeshBytes(bytes.data(), bytes.size(), name, extension);
  Assimp::Importer importer;
  // Colors, normals, texture coordinates and materials are not needed.
  importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, aiComponent_NORMALS | aiComponent_COLORS |
                                                          aiComponent_TEXCOORDS |
                                                          aiComponent_MATERIALS);
  // Assimp's own vertex joining doubles the peak memory of a large STL and
  // its time; vertices are welded below instead. (Assimp's own validation
  // step refuses meshes without faces, the point clouds: the scene is
  // checked below instead, every array against its count.)
  const unsigned int flags = aiProcess_Triangulate | aiProcess_RemoveComponent;
  importer.SetIOHandler(new CheckedFiles(path, bytes));
  const aiScene* scene = importer.ReadFile(path, flags);
  if (!scene)
    throw Error(ErrorKind::BadInput,
                name + ": not a mesh Assimp can read: " + importer.GetErrorString());
  if (scene->mNumMeshes && !scene->mMeshes)
    throw Error(ErrorKind::BadInput, name + ": the scene lacks the meshes it counts");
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
    if (!mesh || (mesh->mNumVertices && !mesh->mVertices) || (mesh->mNumFaces && !mesh->mFaces))
      throw Error(ErrorKind::BadInput,
                  name + ": mesh " + std::to_string(m) + " lacks the vertices or faces it counts");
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
      if (!i)
        throw Error(ErrorKind::BadInput, name + ": face " + std::to_string(f) + " of mesh " +
                                             std::to_string(m) + " lacks its vertex indices");
      // Points and segments become triangles with repeated corners.
      const unsigned int a = i[0], b = i[face.mNumIndices > 1 ? 1 : 0], c = i[face.mNumIndices - 1];
      for (unsigned int k : {a, b, c}) {
        if (k >= mesh->mNumVertices)
          throw Error(ErrorKind::BadInput, name + ": face " + std::to_string(f) + " of mesh " +
                                               std::to_string(m) + " uses vertex " +
                                               std::to_string(k) + ", but the mesh has " +
                                               std::to_string(mesh->mNumVertices));
        geometry.triangles.push_back(index[k]);
      }
    }
  };
  std::vector<bool> used(scene->mNumMeshes, false);
  // The node hierarchy comes from the file: walked with a stack of our own,
  // its depth bounded, so that no nesting can exhaust the call stack.
  constexpr std::size_t kMaxNodeDepth = 1024;
  struct Visit {
    const aiNode* node;
    aiMatrix4x4 parent;
    std::size_t depth;
  };
  std::vector<Visit> pending = {{scene->mRootNode, aiMatrix4x4(), 0}};
  while (!pending.empty()) {
    const Visit visit = pending.back();
    pending.pop_back();
    if (!visit.node)
      continue;
    if (visit.depth > kMaxNodeDepth)
      throw Error(ErrorKind::BadInput,
                  name + ": nodes nested more than " + std::to_string(kMaxNodeDepth) + " deep");
    const aiMatrix4x4 transform = visit.parent * visit.node->mTransformation;
    for (unsigned int k = 0; k < visit.node->mNumMeshes && visit.node->mMeshes; ++k)
      if (visit.node->mMeshes[k] < scene->mNumMeshes) {
        used[visit.node->mMeshes[k]] = true;
        add(scene->mMeshes[visit.node->mMeshes[k]], transform, visit.node->mMeshes[k]);
      }
    // Children pushed last first, so that they are visited in order.
    for (unsigned int c = visit.node->mChildren ? visit.node->mNumChildren : 0; c-- > 0;)
      pending.push_back({visit.node->mChildren[c], transform, visit.depth + 1});
  }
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
  if (!extension.empty())
    desc = importer.GetImporterInfo(importer.GetImporterIndex(extension.c_str()));
  geometry.format = desc ? desc->mName : "mesh";
  geometry.exportedOn = FindGridMark(bytes.data(), bytes.size());
  return geometry;
}

} // namespace korviz::io
