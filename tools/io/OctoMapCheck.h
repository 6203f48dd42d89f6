// Structure checks of OctoMap files before liboctomap reads them.
//
// liboctomap's readers trust the file: they recurse once per level of
// nesting the data declares (a run of 0xFF overflows the stack), allocate
// every child it declares before seeing whether the bytes for it exist, and
// take a file cut short as a tree of whatever the missing bytes leave. This
// check walks the node data of a .bt or .ot file iteratively, nesting at
// most 16 levels (the depth of OctoMap's keys), and refuses a file whose
// header or data are inconsistent, with its name, what is wrong and where.
// What it accepts is then handed to liboctomap with a header rebuilt from
// the values it read, so that liboctomap parses exactly what was checked.
//
// Plain functions on caller-owned bytes; no shared state.
#ifndef KORVIZ_IO_OCTOMAP_CHECK_H
#define KORVIZ_IO_OCTOMAP_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace korviz::io {

struct OctoMapLayout {
  bool binary = false;          // .bt (two bits a child) or .ot (a value and a mask a node)
  double resolution = 0.0;      // positive and finite
  std::uint64_t nodes = 0;      // as declared and as counted
  std::uint64_t innerNodes = 0; // nodes with children
  std::size_t dataStart = 0;    // the node data's bytes within the file
  std::size_t dataEnd = 0;
  // The header liboctomap is given in front of the node data.
  std::string CanonicalHeader() const;
  // What liboctomap's tree will take, roughly: its nodes and child arrays.
  std::uint64_t MemoryEstimate() const { return 16 * nodes + 64 * innerNodes; }
};

// Throws Error(ErrorKind::BadInput) naming `name` when the `size` bytes at
// `data` are not one OcTree in OctoMap's binary (.bt) or full (.ot) format:
// an unknown first line, a header without id OcTree, a positive finite
// resolution and a size, node data nested deeper than 16 levels, cut short,
// followed by further bytes, with a count of nodes other than the size, or
// (.ot) with a value that is not finite.
OctoMapLayout CheckOctoMapBytes(const unsigned char* data, std::size_t size,
                                const std::string& name);

// Throws Error(ErrorKind::BadInput) when the first bytes of a file (all of
// them when `whole`) cannot begin an OctoMap file.
void CheckOctoMapStart(const unsigned char* data, std::size_t size, bool whole,
                       const std::string& name);

} // namespace korviz::io

#endif
