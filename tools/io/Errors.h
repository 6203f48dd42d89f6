// Failures of tools/io, in words that belong to no front end: what went
// wrong (a kind), where (the file or value, in the message) and which of the
// caller's parameters it concerns, named neutrally. The tool turns kinds into
// exit codes and parameters into its flags; the Python module turns them into
// exception types and its keyword names.
//
// A message mentions parameters as parts of its own (Message below), not as
// spelled names, so that each front end can spell them; a hint that only
// makes sense where the front end has the parameter is left out elsewhere.
//
// Threading: values only; safe on any number of threads.
#ifndef KORVIZ_IO_ERRORS_H
#define KORVIZ_IO_ERRORS_H

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korviz::io {

enum class ErrorKind {
  BadArgument, // a value the caller gave is impossible or conflicts with another
  BadInput,    // an input's contents are not usable (not a well-formed stream, a broken mesh)
  IoFailure,   // a file cannot be read or written, or this build cannot handle its kind
};

// Parameters of the operations in tools/io that a message may concern.
enum class Parameter {
  Depth,
  CellSize,
  Center,
  HalfSize,
  Placement,
  Solid,    // fill closed meshes
  Force,    // fill open meshes too
  AllCubes, // export every cell's cube rather than the boundary
  MaxCells, // the most leaf cells an import may occupy
};
// Each front end names them in a table of this many entries, in this order.
inline constexpr std::size_t kParameterCount = static_cast<std::size_t>(Parameter::MaxCells) + 1;

// A front end's name for a parameter; empty for one it does not have.
using Spelling = std::function<std::string(Parameter)>;

// Plain words for each parameter ("cell size", "half size"): what() uses them.
std::string NeutralName(Parameter parameter);

// Text with mentions of parameters, spelled when the message is shown.
class Message {
public:
  Message() = default;
  Message(std::string text) { parts_.push_back({std::move(text), std::nullopt, {}}); }
  Message(const char* text) : Message(std::string(text)) {}
  Message& operator<<(const std::string& text);
  Message& operator<<(Parameter parameter);
  // `before`, the parameter and `after`, shown only where it is spelled.
  Message& Hint(const std::string& before, Parameter parameter, const std::string& after);
  std::string Text(const Spelling& spell) const;

private:
  // Text, a mention (text before it, the parameter), or a hint (text before,
  // the parameter, text after; dropped whole where the parameter is not spelled).
  struct Part {
    std::string text;
    std::optional<Parameter> parameter;
    std::string after;
    bool hint = false;
  };
  std::vector<Part> parts_;
};

class Error : public std::runtime_error {
public:
  // `subject`: the parameter at fault, when one is.
  Error(ErrorKind kind, Message message, std::optional<Parameter> subject = std::nullopt);
  ErrorKind Kind() const { return kind_; }
  std::optional<Parameter> Subject() const { return subject_; }
  // The message with parameters as `spell` names them.
  std::string Text(const Spelling& spell) const { return message_.Text(spell); }

private:
  ErrorKind kind_;
  Message message_;
  std::optional<Parameter> subject_;
};

} // namespace korviz::io

#endif
