/*
** The simulated console's parameters: every path of the driver's parameter
** vocabulary for a console of a given size, each with its kind, range and
** current value.
*/
#ifndef TARVIK_EMBERSIM_CONSOLE_H
#define TARVIK_EMBERSIM_CONSOLE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "embercodec.h"

namespace embersim {

using Path = std::array<uint32_t, ember::kPathDepth>;

// The console's size. The upper bounds are those the driver accepts.
struct Sizes {
  int inputs = 48;        // input channels, up to 255
  int strips = 48;        // strip channels, up to 48
  int buses = 48;         // clean-feed buses, up to 48 (path numbers 301 to 348)
  int outputs = 48;       // outputs with a gain, up to 255
  int patchOutputs = 48;  // patch outputs with a gain, up to 255
  int userParams = 48;    // user parameters, up to 255
};

struct Entry {
  enum Kind { Switch, Number, Text } kind = Number;
  int64_t lo = 0, hi = 0;  // range of a switch or number
  int64_t number = 0;
  std::string text;        // spaces are spaces
};

class Console {
 public:
  explicit Console(const Sizes& sizes);

  Entry* Find(const Path& path);
  size_t Count() const { return entries_.size(); }
  // The parameters of the node a path names (its first four numbers): the
  // path itself first, then the node's others in ascending order of their
  // last number. Empty when the console has no parameter at the path.
  std::vector<Path> Node(const Path& path) const;

  // Applies a value from outside to an entry, as the console would: numbers
  // are clamped to the range, text becomes a number only when it is one.
  // False (entry unchanged) with *why when the value cannot apply.
  static bool Apply(Entry& e, const ember::Value& v, std::string* why);
  // The parameter for a report; its text views the entry.
  static ember::Param Report(const Path& path, const Entry& e);
  // The value as a person reads it ("900", "Main Vocal").
  static std::string Show(const Entry& e);

 private:
  void Add(Path p, Entry::Kind kind, int64_t lo, int64_t hi, int64_t number, std::string text = "");
  std::map<Path, Entry> entries_;
};

// "4,1,12,19,3" to a path; false when it is not five whole numbers.
bool ParsePath(const std::string& s, Path* p);
std::string PathText(const Path& p);

}  // namespace embersim

#endif
