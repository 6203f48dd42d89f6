// Stand-ins for the readers whose libraries this build lacks.
#include "GeometryFiles.h"
#include "StreamFiles.h"

namespace korviz::io {

#if !KORVIZ_IO_HAS_ASSIMP
// Keeps callers the same whichever libraries were found. The two Have functions answer false, so
// ImportFile can refuse a file up front, and the readers and the writer throw IoFailure if called
// anyway. KeyGrid and NodesOnOrigin read no file, so they return plain values instead of throwing.
bool HaveAssimp() {
  return false;
}
Geometry ReadMeshFile(const std::string& path) {
  throw Error(ErrorKind::IoFailure,
              DisplayName(path, false) + ": this build reads no meshes (no Assimp)");
}
Geometry ReadMeshBytes(const std::vector<unsigned char>&, const std::string& path,
                       const std::string&) {
  // Goes through the path version so that both fail with the same message; the bytes are not
  // looked at.
  return ReadMeshFile(path);
}
#endif

#if !KORVIZ_IO_HAS_OCTOMAP
bool HaveOctoMap() {
  return false;
}
Grid KeyGrid(double) {
  return {};
}
OctoMapContents ReadOctoMapFile(const std::string& path) {
  throw Error(ErrorKind::IoFailure,
              DisplayName(path, false) + ": this build reads no OctoMap files (no liboctomap)");
}
OctoMapContents ReadOctoMapBytes(const std::vector<unsigned char>&, const std::string& name) {
  return ReadOctoMapFile(name);
}
std::vector<GridNode> NodesOnOrigin(const OctoMapContents& contents) {
  return contents.nodes;
}
OctoMapWritten WriteOctoMapFile(const std::vector<unsigned char>&, const std::string& path) {
  throw Error(ErrorKind::IoFailure, path + ": this build writes no OctoMap files (no liboctomap)");
}
#endif

} // namespace korviz::io
