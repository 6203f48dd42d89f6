/*
 * Builds messages as ordered parts and joins them only once a caller supplies parameter names. An
 * error does so at construction for what(), then keeps the parts for later respelling.
 */
#include "Errors.h"

#include <iterator>

namespace korviz::io {

std::string NeutralName(Parameter parameter) {
  static const char* const kNames[] = {"depth",     "cell size", "center",
                                       "half size", "placement", "solid",
                                       "force",     "all cubes", "the most cells"};
  // Catches a missing or extra name, not two swapped ones.
  static_assert(std::size(kNames) == kParameterCount);
  return kNames[static_cast<std::size_t>(parameter)];
}

Message& Message::operator<<(const std::string& text) {
  parts_.push_back({text, std::nullopt, {}, false});
  return *this;
}

Message& Message::operator<<(Parameter parameter) {
  parts_.push_back({{}, parameter, {}, false});
  return *this;
}

Message& Message::Hint(const std::string& before, Parameter parameter, const std::string& after) {
  parts_.push_back({before, parameter, after, true});
  return *this;
}

std::string Message::Text(const Spelling& spell) const {
  std::string out;
  for (const Part& part : parts_) {
    if (!part.parameter) {
      out += part.text;
      continue;
    }
    const std::string name = spell(*part.parameter);
    // An unnamed plain mention adds nothing, but the parts around it stay.
    if (part.hint && name.empty())
      continue;
    out += part.text + name + part.after;
  }
  return out;
}

// The base is initialised first, so the message is read before it is moved from. Neutral names are
// never empty, so what() keeps every hint.
Error::Error(ErrorKind kind, Message message, std::optional<Parameter> subject)
    : std::runtime_error(message.Text(NeutralName)),
      kind_(kind),
      message_(std::move(message)),
      subject_(subject) {}

} // namespace korviz::io
