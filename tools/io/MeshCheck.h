// Structure checks of mesh files before Assimp reads them.
//
// Assimp's importers trust what a file declares: a PLY face index beyond the
// vertices, an element count beyond the bytes present, an OFF face count
// beyond its lines or a GLB length beyond the file are read as garbage,
// clamped, or end in a crash or an assertion. These checks walk the file's
// bytes once, iteratively and without allocating in proportion to what it
// declares, and refuse such a file with its name, what is wrong and where.
// They cover the formats whose importers were seen to fail so (PLY, OFF,
// binary glTF, binary STL); what Assimp returns for any format is checked
// again afterwards (ReadMeshFile).
//
// Plain functions on caller-owned bytes; no shared state.
#ifndef KORVIZ_IO_MESH_CHECK_H
#define KORVIZ_IO_MESH_CHECK_H

#include <cstddef>
#include <string>

namespace korviz::io {

// Throws Error(ErrorKind::BadInput), "NAME: what (where)", when the `size`
// bytes at `data`, the whole contents of the file `name` (whose name ends in
// `extension`, such as ".ply", possibly empty), are not consistent. Which
// checks apply follows the file's first bytes, as Assimp chooses its
// importer, and the extension for formats without a signature (binary STL).
void CheckMeshBytes(const unsigned char* data, std::size_t size, const std::string& name,
                    const std::string& extension);

// Throws Error(ErrorKind::BadInput) when the first bytes of a file (all of
// them when `whole`) show it cannot be any mesh: a run of NUL bytes where
// every format that Assimp reads has a signature or text.
void CheckMeshStart(const unsigned char* data, std::size_t size, bool whole,
                    const std::string& name, const std::string& extension);

} // namespace korviz::io

#endif
