// The ray caster's rows on several threads (run under ThreadSanitizer with
// the concurrency tests): each thread writes its own rows of the picture and
// reads the trees only, so the picture is the one of a single thread.
#include "Render.h"

#include "VoxelTreeBuilder.h"

#include <KORVizPreparedTree.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RenderThreadsTest, SameDrawingOnAnyNumberOfThreads) {
  const double center[3] = {0, 0, 0};
  const std::vector<unsigned char> shell = korviz::build::BuildFromOccupancy(
      {{0, 0, 0}, 1}, 6, korviz::build::Sphere(center, 0.8, korviz::build::Fill::Surface));
  const KORVizPreparedTree tree(shell.data());
  // Two trees, so that threads also share the second tree's contact list.
  std::vector<korviz::io::PictureTree> trees(2);
  trees[0].tree = trees[1].tree = &tree;
  const float moved[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1.5f, 0, 0};
  trees[1].placement = moved;
  korviz::io::MarkContacts(trees, 0.0f, 100000);
  ASSERT_FALSE(trees[1].contacts.empty());
  korviz::io::PictureOptions options;
  options.size = 150;
  options.threads = 1;
  const korviz::io::Picture one = korviz::io::RenderPicture(trees, options);
  EXPECT_GT(one.contactPixels, 0u);
  for (unsigned int threads : {2u, 7u, 200u}) {
    options.threads = threads;
    const korviz::io::Picture many = korviz::io::RenderPicture(trees, options);
    EXPECT_EQ(many.rgb, one.rgb) << threads;
    EXPECT_EQ(many.owner, one.owner) << threads;
  }
}

} // namespace
