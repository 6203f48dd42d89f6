// korviz view: the scene page of Viewer.h.
#include "Commands.h"

#include "PlacementFiles.h"
#include "StreamFiles.h"
#include "Viewer.h"

namespace korviz::tool {

// Inputs are gathered first and the output is opened after them, so an unreadable tree or path
// fails before the page is begun.
void ViewScene(const ViewOptions& o, std::ostream& out) {
  if (o.output != "-" && !EndsWith(o.output, ".html"))
    throw Error(ErrorKind::BadArgument, o.output + ": the scene is an HTML page, ending in .html");
  // Three trees need two placements here or none; a partial list is refused because it would leave
  // some trees unplaced unnoticed.
  if (!o.placeOthers.empty() && o.placeOthers.size() != o.trees.size() - 1)
    throw Error(ErrorKind::BadArgument, "--place-b: " + std::to_string(o.placeOthers.size()) +
                                            " placements for " +
                                            std::to_string(o.trees.size() - 1) +
                                            " trees after the first (give one for each, or none)");
  // Also refuses NaN, which fails the comparison.
  if (!(o.clearance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--clearance: must be at least 0");
  std::vector<SceneTree> trees;
  int standardInput = 0;
  for (std::size_t t = 0; t < o.trees.size(); ++t) {
    // Counted before the read, so a second "-" is refused without trying to read it.
    standardInput += o.trees[t] == "-" ? 1 : 0;
    if (standardInput > 1)
      throw Error(ErrorKind::BadArgument, "only one tree can come from standard input ('-')");
    SceneTree tree;
    tree.name = DisplayName(o.trees[t], false);
    tree.stream = ReadStreamFile(o.trees[t]);
    // placeOthers leaves out the first tree, hence the shift by one: tree 1 takes placeOthers[0].
    if (t == 0)
      tree.place = o.placeA;
    else if (!o.placeOthers.empty())
      tree.place = o.placeOthers[t - 1];
    trees.push_back(std::move(tree));
  }
  SceneOptions options;
  options.clearance = o.clearance;
  options.contacts = o.contacts;
  options.maxContacts = o.maxContacts;
  options.maxFaces = o.maxFaces;
  if (!o.path.empty()) {
    // Both options would place the first tree, so giving both is an error rather than a silent
    // choice.
    if (o.placeA)
      throw Error(ErrorKind::BadArgument, "--place-a and --path: the path places the first tree");
    options.path = ReadPlacementFile(o.path);
    if (options.path.empty())
      throw Error(ErrorKind::BadInput, DisplayName(o.path, false) + ": no placement in the path");
  }
  OutputFile file(o.output);
  const SceneSummary s = WriteScenePage(trees, options, file);
  file.Commit();
  // The page itself went to standard output, and a summary there would be mixed into it.
  if (o.output == "-")
    return;
  out << o.output << ": " << s.bytes << " bytes, " << Counted(trees.size(), "tree", "trees")
      << "\n";
  // faces and drawnLevels are indexed like trees, in the order given.
  for (std::size_t t = 0; t < trees.size(); ++t)
    out << "  " << trees[t].name << ": " << s.faces[t] << " faces from level " << s.drawnLevels[t]
        << "\n";
  // Each line pairs the first tree with the one at index p.other; the path part appears only when
  // there is a summary of it.
  for (const ScenePair& p : s.pairs)
    out << "  " << trees[0].name << " - " << trees[p.other].name << ": " << p.summary
        << (p.pathSummary.empty() ? "" : "; path: " + p.pathSummary) << "\n";
}

} // namespace korviz::tool
