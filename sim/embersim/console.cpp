/*
** The simulated console's parameter set, built from its size, with start
** values a console could plausibly show (labels with spaces among them).
*/
#include "console.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace embersim {

namespace {

// The range given to the dynamics and pan entries: the whole signed 32-bit span. Apply clamps a
// value from outside only to what fits in an int32, so any value of that size is stored as it is.
constexpr int64_t kWholeMin = INT32_MIN;
constexpr int64_t kWholeMax = INT32_MAX;

// The label a channel starts with, counting channels from 1. Channels 1 to 7 take the fixed names,
// and any other number takes "Input N". For example, channel 3 gives "Guest Mic" and channel 8
// gives "Input 8".
std::string InputLabel(int ch) {
  static const char* const kNamed[] = {"Presenter 1", "Presenter 2", "Guest Mic", "Main Vocal", "Phone In",
                                       "CD Player A", "News Desk"};
  // The bound is the element count of kNamed, so a name added to the array widens the named range
  // with no other change.
  if (ch >= 1 && ch <= (int)(sizeof kNamed / sizeof kNamed[0])) return kNamed[ch - 1];
  return "Input " + std::to_string(ch);
}

}  // namespace

// Stores one entry under path p. The map keys on the whole path, so a second Add at the same path
// replaces the first.
void Console::Add(Path p, Entry::Kind kind, int64_t lo, int64_t hi, int64_t number, std::string text) {
  Entry e;
  e.kind = kind;
  e.lo = lo;
  e.hi = hi;
  e.number = number;
  e.text = std::move(text);
  entries_[p] = std::move(e);
}

// Each group loops from 1 to its size, so a size of 0 adds nothing for that group. The map sorts
// the entries by path, so the order of the Add calls here matters to neither Find nor Node.
Console::Console(const Sizes& s) {
  using K = Entry::Kind;
  for (uint32_t ch = 1; ch <= (uint32_t)s.inputs; ch++) {
    // Every third channel starts closed: for channels 3, 6, 9 and so on, ch % 3 is 0 and the
    // comparison gives 0. All others give 1.
    Add({4, 1, ch, 19, 8}, K::Switch, 0, 1, ch % 3 != 0);  // channel open
    Add({4, 1, ch, 19, 2}, K::Switch, 0, 1, 1);            // on master
    // Only channels 1 and 2 start on air.
    Add({4, 1, ch, 19, 3}, K::Switch, 0, 1, ch <= 2);      // on air
    Add({4, 1, ch, 15, 2}, K::Switch, 0, 1, 0);            // user functions 1 to 4
    Add({4, 1, ch, 15, 3}, K::Switch, 0, 1, 0);
    Add({4, 1, ch, 16, 2}, K::Switch, 0, 1, 0);
    Add({4, 1, ch, 16, 3}, K::Switch, 0, 1, 0);
    Add({4, 1, ch, 1, 1}, K::Text, 0, 0, 0, InputLabel((int)ch));
    // Equaliser: on/off, then per band gain (half decibels above -18 dB),
    // Q and frequency (indexes into the driver's label tables).
    static const int64_t kFreq[4] = {28, 56, 80, 104};  // 100 Hz, 500 Hz, 2 kHz, 8 kHz
    // Odd channels start with the equaliser on and even ones with it off.
    Add({4, 1, ch, 9, 1}, K::Switch, 0, 1, ch % 2);
    for (uint32_t band = 0; band < 4; band++) {
      // Band b takes last numbers 2+3b, 3+3b and 4+3b, so bands 0 to 3 fill numbers 2 to 13.
      // Together with the on/off at 1, that makes a node of 13 parameters. The gain starts at 36,
      // the middle of 0 to 72.
      Add({4, 1, ch, 9, 2 + 3 * band}, K::Number, 0, 72, 36);
      Add({4, 1, ch, 9, 3 + 3 * band}, K::Number, 0, 29, 12);
      Add({4, 1, ch, 9, 4 + 3 * band}, K::Number, 0, 120, kFreq[band]);
    }
    Add({4, 1, ch, 10, 1}, K::Number, kWholeMin, kWholeMax, 0);  // dynamics
    Add({4, 1, ch, 8, 1}, K::Number, kWholeMin, kWholeMax, 0);   // pan value
    Add({4, 1, ch, 8, 2}, K::Number, kWholeMin, kWholeMax, 1);   // pan state
  }
  for (uint32_t n = 1; n <= (uint32_t)s.userParams; n++) {
    Add({4, 12, n, 15, 2}, K::Switch, 0, 1, 0);
    Add({4, 12, n, 15, 3}, K::Switch, 0, 1, 0);
  }
  for (uint32_t n = 1; n <= (uint32_t)s.strips; n++) Add({4, 6, n, 0, 0}, K::Text, 0, 0, 0, "Strip " + std::to_string(n));
  for (uint32_t b = 1; b <= (uint32_t)s.buses; b++) {
    // Bus b gets path number 300 + b, so bus 1 is 301 and bus 48 is 348.
    uint32_t N = 300 + b;
    // Of all the buses, only the first starts with cue 1 on.
    Add({4, 2, N, 25, 11}, K::Switch, 0, 1, b == 1);  // cue 1
    Add({4, 2, N, 25, 12}, K::Switch, 0, 1, 0);       // cue 2
    Add({4, 2, N, 25, 20}, K::Switch, 0, 1, 0);       // cue lock
    Add({4, 2, N, 6, 2}, K::Switch, 0, 1, 0);         // silence
    // This path's first two numbers differ from those of the bus's other parameters, so it sits in
    // a node of its own.
    Add({6, 253, N, 4, 0}, K::Switch, 0, 1, 0);       // talkback inhibit
  }
  // These two labels are added whatever the sizes are.
  Add({4, 33, 1, 0, 0}, K::Text, 0, 0, 0, "PFL 1");
  Add({4, 33, 2, 0, 0}, K::Text, 0, 0, 0, "AFL Main");
  // Gains take 0 to 1020 and start at 900. Patch outputs below use the same range and start.
  for (uint32_t n = 1; n <= (uint32_t)s.outputs; n++) Add({4, 7, n, 98, 1}, K::Number, 0, 1020, 900);
  for (uint32_t n = 1; n <= (uint32_t)s.patchOutputs; n++) Add({4, 512, n, 98, 1}, K::Number, 0, 1020, 900);
}

// The pointer goes straight into the map. It stays valid across later insertions, since std::map
// never moves its elements. Null for a path the console has no entry at.
Entry* Console::Find(const Path& path) {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<Path> Console::Node(const Path& path) const {
  std::vector<Path> out;
  // A path without an entry gives an empty list, even when other paths of its node have entries.
  if (!entries_.count(path)) return out;
  out.push_back(path);
  Path first = path;
  // Zeroing the last number gives the smallest path of the node. std::array compares
  // lexicographically, so the node's entries lie next to each other in the map, and lower_bound
  // lands on the first of them.
  first[ember::kPathDepth - 1] = 0;
  for (auto it = entries_.lower_bound(first); it != entries_.end(); ++it) {
    // Stops at the first path whose numbers before the last differ from the asked path's, which is
    // the end of the node.
    if (!std::equal(path.begin(), path.end() - 1, it->first.begin())) break;
    // The asked path was pushed first, so it is skipped here to keep it from appearing twice.
    if (it->first != path) out.push_back(it->first);
  }
  return out;
}

bool Console::Apply(Entry& e, const ember::Value& v, std::string* why) {
  if (e.kind == Entry::Text) {
    switch (v.type) {
      case ember::Type::Text: e.text.assign(v.text.data(), v.text.size()); return true;
      case ember::Type::Integer:
      // A boolean is read from the integer field, like an integer.
      case ember::Type::Boolean: e.text = std::to_string(v.integer); return true;
      case ember::Type::Real: {
        char buf[40];
        // to_chars gives the shortest text that reads back as the same double, which fits in 40
        // bytes.
        auto r = std::to_chars(buf, buf + sizeof buf, v.real);
        e.text.assign(buf, r.ptr);
        return true;
      }
      case ember::Type::None: break;
    }
    *why = "no value";
    return false;
  }
  int64_t n = 0;
  switch (v.type) {
    case ember::Type::Integer:
    case ember::Type::Boolean: n = v.integer; break;
    case ember::Type::Real:
      if (!std::isfinite(v.real)) {
        *why = "not a finite number";
        return false;
      }
      // Reals beyond ±9e18 saturate before rounding, because llround of a value outside the int64
      // range has no usable result. llround rounds halves away from zero, so 2.5 becomes 3 and
      // -2.5 becomes -3.
      n = v.real > 9e18 ? INT64_MAX : v.real < -9e18 ? INT64_MIN : (int64_t)std::llround(v.real);
      break;
    case ember::Type::Text: {
      // from_chars reads a base-10 whole number with an optional minus sign. Requiring r.ptr to
      // reach the end rejects "12 ", "1.5" and "+3", and empty text fails outright.
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size()) {
        *why = "text for a number";
        return false;
      }
      break;
    }
    case ember::Type::None: *why = "no value"; return false;
  }
  // Examples: 1500 sent to an output gain (0 to 1020) stores 1020, 2 sent to a switch stores 1,
  // and -5 sent to a switch stores 0.
  e.number = n < e.lo ? e.lo : n > e.hi ? e.hi : n;
  return true;
}

ember::Param Console::Report(const Path& path, const Entry& e) {
  ember::Param p;
  // The byte count comes from p.path and relies on Path holding exactly kPathDepth uint32_t
  // numbers.
  memcpy(p.path, path.data(), sizeof p.path);
  if (e.kind == Entry::Text) {
    p.value.type = ember::Type::Text;
    p.value.text = e.text;
  } else {
    p.value.type = ember::Type::Integer;
    p.value.integer = e.number;
  }
  return p;
}

std::string Console::Show(const Entry& e) { return e.kind == Entry::Text ? e.text : std::to_string(e.number); }

// The first kPathDepth-1 fields each end at a comma, and the last runs to the end of the string.
// "4,1,3,1" fails because the fourth comma is not found. "4,1,3,1,1,2" fails because the last
// field stops at a comma. An empty field such as "4,,3" fails on end == pos. On failure, *p may
// already be partly written.
bool ParsePath(const std::string& s, Path* p) {
  size_t pos = 0;
  for (int i = 0; i < ember::kPathDepth; i++) {
    size_t end = i < ember::kPathDepth - 1 ? s.find(',', pos) : s.size();
    if (end == std::string::npos || end == pos) return false;
    uint32_t v = 0;
    auto r = std::from_chars(s.data() + pos, s.data() + end, v);
    if (r.ec != std::errc() || r.ptr != s.data() + end) return false;
    (*p)[i] = v;
    pos = end + 1;
  }
  return true;
}

// Writes the inverse of ParsePath's form: "4,1,12,19,3".
std::string PathText(const Path& p) {
  std::string s;
  for (int i = 0; i < ember::kPathDepth; i++) {
    if (i) s += ',';
    s += std::to_string(p[i]);
  }
  return s;
}

}  // namespace embersim
