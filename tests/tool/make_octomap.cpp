// Test helper: writes an OctoMap tree made with liboctomap itself, so that
// `korviz import` is tested on a file it did not write. The tree holds an
// occupied 8 x 8 x 8 block aligned on the key grid (pruned into one node),
// a few single occupied leaves, and free leaves around them. Prints the keys
// of every occupied depth-16 cell, one "x y z" a line.
//
// With --keys, reads a .bt or .ot file through liboctomap instead and prints
// the keys of every occupied depth-16 cell in it the same way (pruned nodes
// expanded), so that files korviz writes are checked by OctoMap's reader.
//
// Usage: make_octomap OUT.bt|OUT.ot
//        make_octomap --keys IN.bt|IN.ot
#include <octomap/OcTree.h>

#include <memory>

#include <cstdio>
#include <iostream>
#include <string>

int PrintKeys(const std::string& path) {
  std::unique_ptr<octomap::OcTree> tree;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".bt") == 0) {
    tree = std::make_unique<octomap::OcTree>(0.1);
    if (!tree->readBinary(path))
      return 1;
  } else {
    tree.reset(dynamic_cast<octomap::OcTree*>(octomap::AbstractOcTree::read(path)));
    if (!tree)
      return 1;
  }
  std::printf("resolution %.17g\n", tree->getResolution());
  for (auto it = tree->begin_leafs(), end = tree->end_leafs(); it != end; ++it) {
    if (!tree->isNodeOccupied(*it))
      continue;
    const octomap::OcTreeKey key = it.getIndexKey();
    const unsigned size = 1u << (16 - it.getDepth());
    for (unsigned z = 0; z < size; ++z)
      for (unsigned y = 0; y < size; ++y)
        for (unsigned x = 0; x < size; ++x)
          std::printf("%u %u %u\n", key[0] + x, key[1] + y, key[2] + z);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--keys")
    return PrintKeys(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_octomap OUT.bt|OUT.ot\n");
    return 1;
  }
  const std::string out = argv[1];
  octomap::OcTree tree(0.05);
  std::string keys;
  auto occupy = [&](unsigned x, unsigned y, unsigned z) {
    tree.updateNode(octomap::OcTreeKey(x, y, z), true);
    tree.updateNode(octomap::OcTreeKey(x, y, z), true);
  };
  for (unsigned z = 0; z < 8; ++z)
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 8; ++x) {
        occupy(32768 + 16 + x, 32768 - 8 + y, 32768 + z);
        keys += std::to_string(32768 + 16 + x) + " " + std::to_string(32768 - 8 + y) + " " +
                std::to_string(32768 + z) + "\n";
      }
  const unsigned singles[3][3] = {
      {32760, 32770, 32771}, {32768, 32768, 32768}, {32700, 32800, 32799}};
  for (const auto& s : singles) {
    occupy(s[0], s[1], s[2]);
    keys += std::to_string(s[0]) + " " + std::to_string(s[1]) + " " + std::to_string(s[2]) + "\n";
  }
  for (unsigned x = 0; x < 5; ++x)
    tree.updateNode(octomap::OcTreeKey(32750 + x, 32750, 32750), false);
  tree.updateInnerOccupancy();
  tree.prune();
  const bool binary = out.size() > 3 && out.compare(out.size() - 3, 3, ".bt") == 0;
  if (!(binary ? tree.writeBinary(out) : tree.write(out)))
    return 1;
  std::cout << keys;
  return 0;
}
