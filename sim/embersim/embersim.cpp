/*
** embersim: a console stand-in on the Ember parameter link, for tests and
** the demo, on loopback only.
**
** It holds every parameter of the driver's vocabulary for a console of the
** size given on the command line, answers a query as the console does: with
** every parameter of the queried parameter's node (the path's first four
** numbers), the one asked for first, then the node's others in ascending
** order of their last number, all in one frame; applies a set and reports
** the new value to every connection (as a console does), and ignores frames
** with nothing in them (the driver's keep-alive).
** Control lines make it move a parameter by itself (a fader move, a burst),
** go silent (sets still apply, nothing is sent) or drop its connections.
*/
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "embercodec.h"
#include "simkit.h"

using embersim::Console;
using embersim::Entry;
using embersim::Path;
using simkit::Error;
using simkit::Line;
using simkit::Ok;
using simkit::ParseNumber;

namespace {

// Caps RATE for move and burst. It also caps how many steps one motion may take in a single
// OnTimer call.
const int kMaxRate = 10000;  // steps or changes a second

// A parameter from a frame, owning its text.
struct Incoming {
  Path path;
  ember::Type type;
  int64_t integer;
  double real;
  std::string text;

  // Rebuilds an ember::Value from the copied fields so that Console::Apply can take an incoming
  // set.
  ember::Value AsValue() const {
    ember::Value v;
    v.type = type;
    v.integer = integer;
    v.real = real;
    v.text = text;
    return v;
  }
};

// One Collector is made for each OnReceive call. The reassembler calls OnFrame once per complete
// frame, and DecodeFrame calls OnParam back on this same object. As a result, frames holds one
// list of parameters per frame, and the list is empty for a keep-alive.
class Collector : public ember::FrameSink, public ember::ParamSink {
 public:
  Collector(simkit::Server& server, int peer) : server_(server), peer_(peer) {}
  std::vector<std::vector<Incoming>> frames;

  void OnFrame(const uint8_t* frame, size_t size) override {
    // The list is opened before decoding so that OnParam always has a frames.back() to append to.
    // A frame that fails to decode still leaves its list, holding whatever parameters were
    // delivered before the failure.
    frames.emplace_back();
    ember::Status s = ember::DecodeFrame(frame, size, *this);
    if (!s) server_.Log("connection %d: frame not decoded: %s", peer_, s.reason.c_str());
  }
  void OnJunk(size_t bytes) override {
    server_.Trace("connection %d: %zu bytes outside a frame skipped", peer_, bytes);
  }
  void OnBadFrame(const char* why) override { server_.Log("connection %d: frame dropped: %s", peer_, why); }
  void OnParam(const ember::Param& p) override {
    Incoming in;
    std::copy(p.path, p.path + ember::kPathDepth, in.path.begin());
    in.type = p.value.type;
    in.integer = p.value.integer;
    in.real = p.value.real;
    in.text.assign(p.value.text.data(), p.value.text.size());
    frames.back().push_back(std::move(in));
  }
  void OnSkipped(const char* why) override { server_.Trace("connection %d: %s", peer_, why); }

 private:
  simkit::Server& server_;
  int peer_;
};

// The per-connection state. The reassembler keeps a partial frame across reads so that bytes split
// over several recv calls join up.
struct Link : simkit::PeerData {
  ember::Reassembler rx;
};

// A parameter changing by itself.
struct Motion {
  Path path;
  bool burst = false;
  int64_t target = 0;   // move
  int64_t step = 1;     // move
  long remaining = 0;   // burst
  long done = 0;        // burst
  double interval = 1;  // ms
  // Absolute, on NowMs's clock, and kept as a double so fractional intervals such as 0.1 ms at a
  // rate of 10000 do not drift.
  double due = 0;       // ms on simkit::NowMs's clock
};

class Desk : public simkit::Device {
 public:
  // Options and commands are registered here, so the Desk must exist before Server::Main parses
  // the command line.
  explicit Desk(simkit::Server& server) : server_(server) {
    AddOptions();
    AddCommands();
  }

  // Runs after the command line has been parsed, so sizes_ already holds the option values.
  // console_ exists before any connection, command or Describe.
  std::string Prepare() override {
    console_ = std::make_unique<Console>(sizes_);
    return "";
  }

  std::string Describe() const override {
    char text[200];
    snprintf(text, sizeof text,
             "%d inputs, %d strips, %d buses, %d outputs, %d patch outputs, %d user parameters: %zu parameters",
             sizes_.inputs, sizes_.strips, sizes_.buses, sizes_.outputs, sizes_.patchOutputs, sizes_.userParams,
             console_->Count());
    return text;
  }

  // Each device connection gets its own Link, which OnReceive reads back with Data<Link>.
  void OnConnect(simkit::Peer& peer) override { peer.SetData(std::make_unique<Link>()); }

  // Every frame completed by this read is handled in arrival order. Bytes of an unfinished frame
  // stay in the Link's reassembler until the next read.
  void OnReceive(simkit::Peer& peer, const unsigned char* data, size_t size) override {
    Collector got(server_, peer.Id());
    peer.Data<Link>()->rx.Feed(data, size, got);
    for (auto& frame : got.frames) Apply(peer, frame);
  }

  // Steps each due motion and removes those that have finished. Returns the earliest remaining due
  // time, rounded up, or -1 when no motion is left.
  int64_t OnTimer(int64_t now) override {
    double next = -1;
    for (size_t i = 0; i < motions_.size();) {
      Motion& m = motions_[i];
      bool alive = true;
      // A loaded machine catches up, but never more than a second's worth at once.
      int steps = 0;
      // Example: with an interval of 10 ms, due at 1000 and now at 1035, it steps at 1000, 1010,
      // 1020 and 1030, leaving due at 1040.
      while (alive && m.due <= (double)now && steps++ < kMaxRate) {
        alive = Step(m);
        m.due += m.interval;
      }
      // A motion still more than a second behind is moved up to now. The steps it owes are dropped
      // rather than replayed later.
      if (alive && m.due < (double)now - 1000.0) m.due = (double)now;
      if (alive) {
        if (next < 0 || m.due < next) next = m.due;
        i++;
      } else {
        // Erasing keeps the order of the others, and i is not advanced because the next motion has
        // moved into slot i.
        motions_.erase(motions_.begin() + (std::ptrdiff_t)i);
      }
    }
    // Rounding up keeps the server from waking just before the due time and finding nothing to do.
    return next < 0 ? -1 : (int64_t)std::ceil(next);
  }

  std::string Status() const override {
    return "motions=" + std::to_string(motions_.size()) + " parameters=" + std::to_string(console_->Count());
  }

 private:
  // A frame from a connection: queries are answered to it (each with its
  // node's parameters), sets applied and the new values reported to every
  // connection, in one frame each.
  void Apply(simkit::Peer& from, const std::vector<Incoming>& params) {
    // A frame with no parameters is the driver's keep-alive and gets no reply.
    if (params.empty()) server_.Trace("connection %d: empty frame", from.Id());
    std::vector<ember::Param> answers, changes;
    for (const Incoming& in : params) {
      std::string path = embersim::PathText(in.path);
      Entry* e = console_->Find(in.path);
      if (!e) {
        // An unknown path gets no answer, whether it was a query or a set.
        server_.Trace("connection %d: %s: no such parameter", from.Id(), path.c_str());
        continue;
      }
      // A value of type None marks a query.
      if (in.type == ember::Type::None) {
        server_.Trace("connection %d: query %s = %s", from.Id(), path.c_str(), Console::Show(*e).c_str());
        std::vector<Path> node = console_->Node(in.path);
        // Node returns only paths that have entries, so Find is never null here. The answers
        // follow Node's order: the asked path first, then the others.
        for (const Path& p : node) answers.push_back(Console::Report(p, *console_->Find(p)));
        if (node.size() > 1)
          server_.Trace("connection %d: answered with the %zu parameters of its node", from.Id(), node.size());
        continue;
      }
      std::string why;
      // The entry changes even while the server is silent. Only the sending is skipped.
      if (Console::Apply(*e, in.AsValue(), &why)) {
        server_.Trace("connection %d: set %s = %s", from.Id(), path.c_str(), Console::Show(*e).c_str());
        changes.push_back(Console::Report(in.path, *e));
      } else {
        // A value the parameter cannot take: the sender hears the current one.
        server_.Trace("connection %d: set %s refused: %s", from.Id(), path.c_str(), why.c_str());
        answers.push_back(Console::Report(in.path, *e));
      }
    }
    // All answers to one incoming frame go back to the sender in a single frame. For example, two
    // equaliser queries give one frame of 26 parameters.
    if (!answers.empty() && !server_.Silent()) server_.Send(from, Encode(answers.data(), answers.size()));
    // Changes go to every device connection, including the sender, as one frame.
    if (!changes.empty()) Broadcast(changes.data(), changes.size());
  }

  // The server's Send takes bytes as a std::string, so the encoded frame is copied into one.
  static std::string Encode(const ember::Param* params, size_t count) {
    std::vector<uint8_t> frame;
    ember::EncodeFrame(params, count, &frame);
    return std::string(frame.begin(), frame.end());
  }

  void Broadcast(const ember::Param* params, size_t count) {
    // Skips encoding entirely when nothing would be sent.
    if (server_.Silent() || server_.Peers().empty()) return;
    server_.Broadcast(Encode(params, count));
  }

  // One step of a motion; false when it has finished.
  bool Step(Motion& m) {
    Entry* e = console_->Find(m.path);
    // A motion whose parameter cannot be found ends at once.
    if (!e) return false;
    if (!m.burst) {
      // Moves by at most step toward the target and never passes it. Example: with number 900,
      // target 905 and step 3, one step gives 903 and the next gives 905, because min(3, 2) is 2.
      if (e->number == m.target) return false;
      int64_t gap = m.target - e->number;
      int64_t d = std::min<int64_t>(m.step, gap > 0 ? gap : -gap);
      e->number += gap > 0 ? d : -d;
    } else {
      m.done++;
      // Switches toggle, numbers count up and wrap from hi to lo (on 0 to 1020, 1020 is followed
      // by 0), and text entries become "Burst 1", "Burst 2" and so on.
      if (e->kind == Entry::Switch)
        e->number = e->number ? 0 : 1;
      else if (e->kind == Entry::Number)
        e->number = e->number >= e->hi ? e->lo : e->number + 1;
      else
        e->text = "Burst " + std::to_string(m.done);
      m.remaining--;
    }
    ember::Param p = Console::Report(m.path, *e);
    // Each step is broadcast on its own in a one-parameter frame.
    Broadcast(&p, 1);
    // A move ends once the target is reached, after the final value has been broadcast. A burst
    // ends when its count runs out.
    return m.burst ? m.remaining > 0 : e->number != m.target;
  }

  void AddMotion(const Motion& m) {
    // One motion per parameter: a new one replaces the old.
    motions_.erase(std::remove_if(motions_.begin(), motions_.end(), [&](const Motion& o) { return o.path == m.path; }),
                   motions_.end());
    motions_.push_back(m);
  }

  // ---- control lines

  // The parameter named by words[1]; null with *why when there is none.
  Entry* Parameter(const Line& l, Path* path, std::string* why) {
    // words[0] is the command's verb, and words[1] must be the path.
    if (l.words.size() < 2 || !embersim::ParsePath(l.words[1], path)) {
      *why = l.words[0] + " needs a path of five numbers, as 4,1,3,1,1";
      return nullptr;
    }
    Entry* e = console_->Find(*path);
    if (!e) *why = "the console has no parameter " + l.words[1];
    return e;
  }

  std::string Set(const Line& l) {
    Path path;
    std::string why;
    Entry* e = Parameter(l, &path, &why);
    if (!e) return Error(why);
    // Rest(2) keeps the spaces inside the value, so "set 4,1,1,1,1 Main Vocal" stores "Main
    // Vocal". A ~ also becomes a space.
    std::string valueText = l.Rest(2);
    if (valueText.empty()) return Error("usage: set PATH VALUE");
    ember::Value v;
    std::string text = valueText;
    if (e->kind == Entry::Text) {
      std::replace(text.begin(), text.end(), '~', ' ');
      v.type = ember::Type::Text;
      v.text = text;
    } else {
      long long n = 0;
      // Switch and number entries take only whole numbers here. Apply then clamps them, so the
      // reply shows the value actually stored.
      if (!ParseNumber(valueText, LLONG_MIN, LLONG_MAX, &n))
        return Error(embersim::PathText(path) + " takes a whole number");
      v.type = ember::Type::Integer;
      v.integer = n;
    }
    if (!Console::Apply(*e, v, &why)) return Error(why);
    ember::Param p = Console::Report(path, *e);
    // Reported to every device connection unless silent, just as a set that arrived from a
    // connection would be.
    Broadcast(&p, 1);
    return Ok(embersim::PathText(path) + " " + Console::Show(*e));
  }

  std::string Move(const Line& l) {
    Path path;
    std::string why;
    Entry* e = Parameter(l, &path, &why);
    if (!e) return Error(why);
    if (e->kind == Entry::Text) return Error("move needs a number parameter");
    long long target = 0;
    int rate = 0, step = 1;
    if (l.words.size() < 4 || l.words.size() > 5 || !ParseNumber(l.words[2], LLONG_MIN, LLONG_MAX, &target) ||
        !ParseNumber(l.words[3], 1, kMaxRate, &rate) ||
        (l.words.size() == 5 && !ParseNumber(l.words[4], 1, INT32_MAX, &step)))
      return Error("move takes TARGET (a whole number), RATE (steps a second, 1 to 10000) and an optional STEP");
    Motion m;
    m.path = path;
    // Clamping keeps the target inside the entry's range, so the stepping never leaves lo to hi
    // and the move can end.
    m.target = std::clamp<int64_t>(target, e->lo, e->hi);
    m.step = step;
    // Example: a rate of 4 gives an interval of 250 ms, and the first step comes 250 ms after the
    // command.
    m.interval = 1000.0 / rate;
    m.due = (double)simkit::NowMs() + m.interval;
    AddMotion(m);
    return Ok();
  }

  std::string Burst(const Line& l) {
    Path path;
    std::string why;
    // A burst takes any kind of entry, text included.
    if (!Parameter(l, &path, &why)) return Error(why);
    int count = 0, rate = 0;
    if (l.words.size() != 4 || !ParseNumber(l.words[2], 1, 100000000, &count) ||
        !ParseNumber(l.words[3], 1, kMaxRate, &rate))
      return Error("burst takes COUNT (1 or more) and RATE (changes a second, 1 to 10000)");
    Motion m;
    m.path = path;
    m.burst = true;
    m.remaining = count;
    m.interval = 1000.0 / rate;
    m.due = (double)simkit::NowMs() + m.interval;
    AddMotion(m);
    return Ok();
  }

  void AddCommands() {
    server_.AddCommand("get", "get PATH", "the current value (PATH as 4,1,3,1,1)", [this](const Line& l) {
      Path path;
      std::string why;
      Entry* e = Parameter(l, &path, &why);
      if (!e) return Error(why);
      // The path is checked before the word count, so a bad path's message is the one shown.
      if (l.words.size() != 2) return Error("usage: get PATH");
      return Ok(l.words[1] + " " + Console::Show(*e));
    });
    server_.AddCommand("set", "set PATH VALUE", "change a value on the console (~ or spaces in a text); it is reported",
                       [this](const Line& l) { return Set(l); });
    server_.AddCommand("move", "move PATH TARGET RATE [STEP]",
                       "fader move: STEP (default 1) toward TARGET, RATE steps a second",
                       [this](const Line& l) { return Move(l); });
    server_.AddCommand("burst", "burst PATH COUNT RATE",
                       "COUNT changes at RATE a second (switches toggle, numbers count up, labels are numbered)",
                       [this](const Line& l) { return Burst(l); });
    server_.AddCommand("stop", "stop", "end every move and burst", [this](const Line& l) {
      if (l.words.size() != 1) return Error("usage: stop");
      // Motions end where they stand: no value is reset.
      motions_.clear();
      return Ok();
    });
  }

  void AddOptions() {
    struct SizeOption {
      const char* name;
      int* field;
      int max;
      const char* help;
    };
    const SizeOption sizes[] = {
        {"--inputs", &sizes_.inputs, 255, "input channels, 0 to 255 (default 48)"},
        {"--strips", &sizes_.strips, 48, "strip channels, 0 to 48 (default 48)"},
        {"--buses", &sizes_.buses, 48, "clean-feed buses, 0 to 48 (default 48)"},
        {"--outputs", &sizes_.outputs, 255, "outputs with a gain, 0 to 255 (default 48)"},
        {"--patch-outputs", &sizes_.patchOutputs, 255, "patch outputs with a gain, 0 to 255 (default 48)"},
        {"--user-params", &sizes_.userParams, 255, "user parameters, 0 to 255 (default 48)"},
    };
    for (const SizeOption& s : sizes) {
      std::string name = s.name;
      int* field = s.field;
      int max = s.max;
      // name, field and max are copied into the callback because the sizes table is local to
      // AddOptions. field points into sizes_, so the Desk must outlive the command-line parsing.
      server_.AddOption(s.name, "N", s.help, [name, field, max](const char* v) -> std::string {
        if (ParseNumber(v, 0, max, field)) return "";
        return name + " needs a number from 0 to " + std::to_string(max);
      });
    }
  }

  simkit::Server& server_;
  embersim::Sizes sizes_;
  std::unique_ptr<Console> console_;
  std::vector<Motion> motions_;
};

const char kAbout[] =
    "A console stand-in on the Ember parameter link, on 127.0.0.1: every\n"
    "parameter of the driver's vocabulary, queried, set and reported to every\n"
    "connection as the console does.";

const char kNotes[] =
    "A query is answered as the console answers it: with every parameter of\n"
    "the node of the path asked for (its first four numbers), the one asked\n"
    "for first, then the others in ascending order of their last number, in\n"
    "one frame. A query of 4,1,3,19,8 (channel 3 open) is answered with\n"
    "4,1,3,19,8, then 4,1,3,19,2 (on master) and 4,1,3,19,3 (on air); one of\n"
    "4,1,3,9,1 with the channel's 13 equaliser parameters. A path the console\n"
    "does not have is not answered.\n"
    "While silent it sends nothing; sets still apply.";

}  // namespace

int main(int argc, char** argv) {
  // 7600 is the default device port; --port overrides it.
  simkit::Server server("embersim", 7600, kAbout);
  server.AddNotes(kNotes);
  Desk desk(server);
  return server.Main(argc, argv, desk);
}
