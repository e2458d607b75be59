/*
** swp08sim: a SW-P-08 router for the tests and the demo, on loopback only.
**
** It keeps one crosspoint table per matrix and level (made when first
** used; destination d starts on source d modulo the number of sources),
** acknowledges every message that arrives intact (ACK) and refuses one
** whose byte count or checksum is wrong (NAK), answers interrogates with
** tallies, connects by making the route and reporting it as connected to
** every controller, and tally dump requests with the whole table. Control
** lines make it route by itself, lock destinations, fall silent, drop its
** connections, answer in one form, repeat what a controller does not
** acknowledge, or flood every controller with unsolicited tallies.
**
** A flood sends tallies of the driver's table (its routes as they stand),
** over the destinations in turn, at a rate a second, a batch every few
** milliseconds in one write per controller. A controller whose unsent bytes
** pass the high-water mark is skipped for that batch (its tallies are
** counted as held back) rather than piling up without end: like a real
** router's output, the flood waits for the reader.
**
** Forms: a controller is answered in the form of its request. Reports it
** did not ask for come in the form it last used, and to a controller that
** has sent nothing yet in the normal form unless a number is above 1023 or
** the matrix or level above 15; a number the normal form cannot carry
** always travels in the extended form.
**
** The router-bound messages are decoded here, independently of the
** driver's codec, so that the two check each other.
*/
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "simkit.h"

namespace {

using simkit::Error;
using simkit::Line;
using simkit::Ok;
using simkit::ParseNumber;

const unsigned char kDle = 0x10, kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15;

// Commands (controller to router, then router to controller).
const unsigned char kInterrogate = 0x01, kConnect = 0x02, kTally = 0x03, kConnected = 0x04;
const unsigned char kDumpRequest = 0x15, kDumpByte = 0x16, kDumpWord = 0x17;
const unsigned char kExtInterrogate = 0x81, kExtConnect = 0x82, kExtTally = 0x83, kExtConnected = 0x84;
const unsigned char kExtDumpRequest = 0x95, kExtDump = 0x97;

const int kMaxDests = 65336;  // the destinations the driver's codec reports: 0 to 65335
const int kMaxSources = 65536;
const long long kMaxCrosspoints = 1LL << 24;      // matrices x levels x destinations
const int kDefaultMatrix = 1, kDefaultLevel = 0;  // where the driver's requests go
const int kNormalMax = 1023;                      // numbers of the normal form
const int kNormalMaxMatrix = 15;
const int kDumpChunk = 64;       // tallies in one dump message
const size_t kMaxMessage = 300;  // longest message taken; longer ones are refused
const size_t kMaxUnacknowledged = 256;
const int kMaxFloodRate = 1000000;  // tallies a second
const int kFloodTickMs = 5;         // a flood's batch every few milliseconds
// A flood that fell behind (a busy machine) catches up by at most this much
// time at once; the rest is left out, not sent in one heap.
const int kFloodCatchUpMs = 100;

enum class Form { Request, Normal, Extended };

const char* FormName(Form f) { return f == Form::Request ? "request" : f == Form::Normal ? "normal" : "extended"; }

bool ParseForm(const std::string& s, Form* f) {
  if (s == "request")
    *f = Form::Request;
  else if (s == "normal")
    *f = Form::Normal;
  else if (s == "extended")
    *f = Form::Extended;
  else
    return false;
  return true;
}

// A message framed: DLE STX, the message, its byte count and checksum,
// every DLE among them doubled, DLE ETX.
std::string Frame(const std::vector<unsigned char>& msg) {
  std::vector<unsigned char> body(msg);
  body.push_back((unsigned char)msg.size());
  unsigned sum = 0;
  for (unsigned char b : body) sum += b;
  body.push_back((unsigned char)(0u - sum));
  std::string out = {(char)kDle, (char)kStx};
  for (unsigned char b : body) {
    out += (char)b;
    if (b == kDle) out += (char)kDle;
  }
  out += (char)kDle;
  out += (char)kEtx;
  return out;
}

// Reassembles frames from a controller's byte stream, across reads.
class Framer {
 public:
  enum Result { kNone, kMessage, kBad, kAcked, kNaked };
  // Feeds one byte: kMessage when a frame ended intact (the message without
  // byte count and checksum in Message()), kBad when one ended damaged,
  // kAcked / kNaked for the controller's DLE ACK / DLE NAK between frames.
  Result Feed(unsigned char b) {
    switch (state_) {
      case kIdle:
        if (b == kDle) state_ = kIdleDle;
        return kNone;
      case kIdleDle:
        state_ = kIdle;
        if (b == kStx) {
          Start();
          state_ = kIn;
        } else if (b == kDle) {
          state_ = kIdleDle;
        } else if (b == kAck) {
          return kAcked;
        } else if (b == kNak) {
          return kNaked;
        }
        return kNone;
      case kIn:
        if (b == kDle)
          state_ = kInDle;
        else
          Add(b);
        return kNone;
      case kInDle:
        if (b == kDle) {
          Add(b);
          state_ = kIn;
          return kNone;
        }
        if (b == kStx) {  // a new frame before the end of this one
          Start();
          state_ = kIn;
          return kBad;
        }
        state_ = kIdle;
        if (b != kEtx) return kBad;  // a lone DLE inside a frame
        return Check() ? kMessage : kBad;
    }
    return kNone;
  }
  const std::vector<unsigned char>& Message() const { return msg_; }

 private:
  void Start() {
    msg_.clear();
    overflow_ = false;
  }
  void Add(unsigned char b) {
    if (msg_.size() < kMaxMessage)
      msg_.push_back(b);
    else
      overflow_ = true;
  }
  // The command, its data, a byte count that counts them, and a checksum
  // that makes the whole sum to zero; both are taken off when good.
  bool Check() {
    size_t n = msg_.size();
    if (overflow_ || n < 3 || msg_[n - 2] != n - 2) return false;
    unsigned sum = 0;
    for (unsigned char b : msg_) sum += b;
    if ((sum & 0xFF) != 0) return false;
    msg_.resize(n - 2);
    return true;
  }

  enum { kIdle, kIdleDle, kIn, kInDle } state_ = kIdle;
  std::vector<unsigned char> msg_;
  bool overflow_ = false;
};

struct Controller : simkit::PeerData {
  Framer framer;
  Form heard = Form::Request;  // the form of its last request; Request: none yet
  struct Unacknowledged {
    std::string frame;
    int64_t due;
    int repeatsLeft;
  };
  std::deque<Unacknowledged> waiting;  // sent, not yet acknowledged (while repeating)
};

struct Table {
  std::vector<uint16_t> source;
  std::vector<bool> locked;
};

// A request as decoded: what it asks, and where.
struct Request {
  enum Kind { kNoKind, kAskOne, kMakeRoute, kAskAll } kind = kNoKind;
  Form form = Form::Normal;
  int matrix = 0, level = 0, dest = 0, source = 0;
};

Request Decode(const std::vector<unsigned char>& m) {
  Request r;
  size_t n = m.size();
  switch (m[0]) {
    case kInterrogate:
    case kConnect:
      if (n != (m[0] == kInterrogate ? 4u : 5u)) return r;
      r.kind = m[0] == kInterrogate ? Request::kAskOne : Request::kMakeRoute;
      r.matrix = m[1] >> 4;
      r.level = m[1] & 0x0F;
      // The multiplier: destination DIV 128 in the high nibble, source DIV
      // 128 in the low one (taken whole, as the driver's codec writes it).
      r.dest = (m[2] >> 4) * 128 + (m[3] & 0x7F);
      if (n == 5) r.source = (m[2] & 0x0F) * 128 + (m[4] & 0x7F);
      return r;
    case kExtInterrogate:
    case kExtConnect:
      if (n != (m[0] == kExtInterrogate ? 5u : 7u)) return r;
      r.kind = m[0] == kExtInterrogate ? Request::kAskOne : Request::kMakeRoute;
      r.form = Form::Extended;
      r.matrix = m[1];
      r.level = m[2];
      r.dest = m[3] * 256 + m[4];
      if (n == 7) r.source = m[5] * 256 + m[6];
      return r;
    case kDumpRequest:
      if (n != 2) return r;
      r.kind = Request::kAskAll;
      r.matrix = m[1] >> 4;
      r.level = m[1] & 0x0F;
      return r;
    case kExtDumpRequest:
      if (n != 3) return r;
      r.kind = Request::kAskAll;
      r.form = Form::Extended;
      r.matrix = m[1];
      r.level = m[2];
      return r;
  }
  return r;
}

class Router : public simkit::Device {
 public:
  explicit Router(simkit::Server& server) : server_(server) {
    AddOptions();
    AddCommands();
  }

  std::string Prepare() override {
    if ((long long)matrices_ * levels_ * dests_ > kMaxCrosspoints)
      return "matrices x levels x destinations must stay within " + std::to_string(kMaxCrosspoints);
    if (kDefaultMatrix >= matrices_ || kDefaultLevel >= levels_)
      return "the router needs matrix " + std::to_string(kDefaultMatrix) + " (--matrices 2 or more)";
    Table& t = Of(kDefaultMatrix, kDefaultLevel);
    for (auto& r : startRoutes_) {
      if (r.first >= dests_ || r.second >= sources_)
        return "--route " + std::to_string(r.first) + ":" + std::to_string(r.second) + " is outside the table of " +
               std::to_string(dests_) + " destinations and " + std::to_string(sources_) + " sources";
      t.source[(size_t)r.first] = (uint16_t)r.second;
    }
    for (int d : startLocks_) {
      if (d >= dests_)
        return "--lock " + std::to_string(d) + " is outside the table of " + std::to_string(dests_) + " destinations";
      t.locked[(size_t)d] = true;
    }
    if (autoChangeMs_) nextChange_ = simkit::NowMs() + autoChangeMs_;
    if (startFloodRate_) StartFlood(startFloodRate_, 0);
    return "";
  }

  std::string Describe() const override {
    char text[160];
    snprintf(text, sizeof text, "%d destinations, %d sources, %d matrices of %d levels", dests_, sources_, matrices_,
             levels_);
    return text;
  }

  void OnConnect(simkit::Peer& peer) override { peer.SetData(std::make_unique<Controller>()); }

  void OnReceive(simkit::Peer& peer, const unsigned char* data, size_t size) override {
    if (server_.Silent()) return;  // heard, not answered and not acted on
    Controller& c = *peer.Data<Controller>();
    for (size_t i = 0; i < size && peer.Open(); i++) {
      switch (c.framer.Feed(data[i])) {
        case Framer::kMessage:
          server_.Send(peer, std::string{(char)kDle, (char)kAck});
          Handle(peer, c, c.framer.Message());
          break;
        case Framer::kBad:
          server_.Trace("damaged message: NAK");
          server_.Send(peer, std::string{(char)kDle, (char)kNak});
          break;
        case Framer::kAcked:
          if (!c.waiting.empty()) c.waiting.pop_front();
          break;
        case Framer::kNaked:
          if (!c.waiting.empty()) Repeat(peer, c, simkit::NowMs());
          break;
        case Framer::kNone: break;
      }
    }
  }

  int64_t OnTimer(int64_t now) override {
    int64_t next = -1;
    auto plan = [&next](int64_t due) {
      if (due >= 0 && (next < 0 || due < next)) next = due;
    };
    if (autoChangeMs_ && nextChange_ >= 0) {
      if (now >= nextChange_) {
        nextChange_ = now + autoChangeMs_;
        ChangeByItself();
      }
      plan(nextChange_);
    }
    if (floodRate_) plan(FloodTick(now));
    if (repeatMs_ && !server_.Silent()) {
      for (simkit::Peer* p : server_.Peers()) {
        Controller& c = *p->Data<Controller>();
        while (!c.waiting.empty() && c.waiting.front().due <= now && p->Open()) Repeat(*p, c, now);
        if (!c.waiting.empty()) plan(c.waiting.front().due);
      }
    }
    return next;
  }

  std::string Status() const override {
    size_t waiting = 0;
    for (simkit::Peer* p : server_.Peers()) waiting += p->Data<Controller>()->waiting.size();
    char text[384];
    snprintf(text, sizeof text,
             "dests=%d sources=%d matrices=%d levels=%d form=%s auto-change=%s repeat=%s unacknowledged=%zu "
             "flood=%s flooded=%llu held-back=%llu",
             dests_, sources_, matrices_, levels_, FormName(form_),
             autoChangeMs_ ? std::to_string(autoChangeMs_).c_str() : "off",
             repeatMs_ ? (std::to_string(repeatMs_) + "x" + std::to_string(repeatTimes_)).c_str() : "off", waiting,
             floodRate_ ? std::to_string(floodRate_).c_str() : "off", flooded_, heldBack_);
    return text;
  }

 private:
  // ---- the crosspoint tables

  Table& Of(int matrix, int level) {
    auto it = tables_.find(matrix * 256 + level);
    if (it != tables_.end()) return it->second;
    Table& t = tables_[matrix * 256 + level];
    t.source.resize((size_t)dests_);
    t.locked.assign((size_t)dests_, false);
    for (int d = 0; d < dests_; d++) t.source[(size_t)d] = (uint16_t)(d % sources_);
    return t;
  }

  bool Exists(int matrix, int level) const { return matrix < matrices_ && level < levels_; }

  static bool FitsNormal(int matrix, int level, int dest, int source) {
    return matrix <= kNormalMaxMatrix && level <= kNormalMaxMatrix && dest <= kNormalMax && source <= kNormalMax;
  }

  // The form of a message to c: the request's (Request: none asked), or the
  // forced one, or the one c last used; by the rule for a silent controller.
  Form Choose(const Controller& c, Form request, bool fitsNormal) const {
    Form f = form_ != Form::Request ? form_ : request != Form::Request ? request : c.heard;
    if (f == Form::Request) f = Form::Normal;
    return f == Form::Normal && !fitsNormal ? Form::Extended : f;
  }

  // ---- messages to a controller

  void Transmit(simkit::Peer& peer, Controller& c, const std::vector<unsigned char>& msg) {
    std::string frame = Frame(msg);
    server_.Send(peer, frame);
    if (!repeatMs_ || !peer.Open()) return;
    if (c.waiting.size() >= kMaxUnacknowledged) c.waiting.pop_front();
    c.waiting.push_back({frame, simkit::NowMs() + repeatMs_, repeatTimes_});
  }

  // Sends the oldest unacknowledged message again, or gives it up.
  void Repeat(simkit::Peer& peer, Controller& c, int64_t now) {
    Controller::Unacknowledged& u = c.waiting.front();
    if (u.repeatsLeft <= 0) {
      server_.Trace("connection %d: a message was never acknowledged; given up", peer.Id());
      c.waiting.pop_front();
      return;
    }
    u.repeatsLeft--;
    u.due = now + repeatMs_;
    server_.Trace("connection %d: not acknowledged; sent again", peer.Id());
    server_.Send(peer, u.frame);
  }

  // A tally (connected false) or connected report of one crosspoint.
  void Report(simkit::Peer& peer, Controller& c, bool connected, int matrix, int level, int dest, Form request) {
    int src = Of(matrix, level).source[(size_t)dest];
    Form f = Choose(c, request, FitsNormal(matrix, level, dest, src));
    server_.Trace("connection %d: %s%s matrix %d level %d dest %d source %d", peer.Id(),
                  f == Form::Extended ? "extended " : "", connected ? "connected" : "tally", matrix, level, dest, src);
    Transmit(peer, c, ReportMessage(f, connected, matrix, level, dest, src));
  }

  static std::vector<unsigned char> ReportMessage(Form f, bool connected, int matrix, int level, int dest, int src) {
    std::vector<unsigned char> msg;
    if (f == Form::Normal) {
      msg = {connected ? kConnected : kTally, (unsigned char)((matrix << 4) | level),
             (unsigned char)(((dest / 128) << 4) | (src / 128)), (unsigned char)(dest % 128),
             (unsigned char)(src % 128)};
    } else {
      msg = {connected ? kExtConnected : kExtTally,
             (unsigned char)matrix,
             (unsigned char)level,
             (unsigned char)(dest >> 8),
             (unsigned char)(dest & 0xFF),
             (unsigned char)(src >> 8),
             (unsigned char)(src & 0xFF)};
    }
    return msg;
  }

  // ---- the flood

  // ms 0: until told off.
  void StartFlood(int rate, int ms) {
    int64_t now = simkit::NowMs();
    floodRate_ = rate;
    floodStart_ = now;
    floodEnd_ = ms ? now + ms : -1;
    floodMade_ = 0;
    server_.Log("flood of %d tallies a second %s", rate,
                ms ? ("for " + std::to_string(ms) + " ms").c_str() : "until off");
  }

  void StopFlood(const char* why) {
    if (!floodRate_) return;
    floodRate_ = 0;
    server_.Log("flood ended (%s): %llu tallies sent, %llu held back", why, flooded_, heldBack_);
  }

  // Sends the tallies due by now, one write per controller; when it next
  // wants to run.
  int64_t FloodTick(int64_t now) {
    int64_t until = floodEnd_ >= 0 ? std::min(now, floodEnd_) : now;
    // The tallies due since the flood began, less those made; a backlog
    // beyond kFloodCatchUpMs worth (the machine was busy) is left out.
    int64_t due = (until - floodStart_) * floodRate_ / 1000;
    int64_t most = (int64_t)floodRate_ * kFloodCatchUpMs / 1000 + 1;
    if (due - floodMade_ > most) floodMade_ = due - most;
    if (due > floodMade_) {
      SendFlood((int)(due - floodMade_));
      floodMade_ = due;
    }
    if (floodEnd_ >= 0 && now >= floodEnd_) {
      StopFlood("its time was up");
      return -1;
    }
    return now + kFloodTickMs;
  }

  void SendFlood(int count) {
    const Table& t = Of(kDefaultMatrix, kDefaultLevel);
    int first = nextFlood_;
    nextFlood_ = (int)((nextFlood_ + (int64_t)count) % dests_);
    if (server_.Silent()) return;
    for (simkit::Peer* p : server_.Peers()) {
      if (p->Pending() > simkit::Server::kHighWater) {
        heldBack_ += (unsigned long long)count;
        continue;
      }
      Controller& c = *p->Data<Controller>();
      std::string batch;
      for (int i = 0, d = first; i < count; i++, d = d + 1 == dests_ ? 0 : d + 1) {
        int src = t.source[(size_t)d];
        Form f = Choose(c, Form::Request, FitsNormal(kDefaultMatrix, kDefaultLevel, d, src));
        batch += Frame(ReportMessage(f, false, kDefaultMatrix, kDefaultLevel, d, src));
      }
      server_.Send(*p, batch);
      flooded_ += (unsigned long long)count;
    }
  }

  // The whole table of one matrix and level, kDumpChunk tallies a message.
  void Dump(simkit::Peer& peer, Controller& c, int matrix, int level, Form request) {
    const Table& t = Of(matrix, level);
    Form f = Choose(c, request, matrix <= kNormalMaxMatrix && level <= kNormalMaxMatrix);
    bool bytes = f == Form::Normal && dests_ <= 256 && sources_ <= 256;
    server_.Trace("connection %d: tally dump of matrix %d level %d, %s", peer.Id(), matrix, level,
                  f == Form::Extended ? "extended"
                  : bytes             ? "byte form"
                                      : "word form");
    for (int first = 0; first < dests_ && peer.Open(); first += kDumpChunk) {
      int count = std::min(kDumpChunk, dests_ - first);
      std::vector<unsigned char> msg;
      if (f == Form::Extended) {
        msg = {kExtDump, (unsigned char)matrix, (unsigned char)level, (unsigned char)count};
      } else {
        msg = {bytes ? kDumpByte : kDumpWord, (unsigned char)((matrix << 4) | level), (unsigned char)count};
      }
      if (bytes) {
        msg.push_back((unsigned char)first);
      } else {
        msg.push_back((unsigned char)(first >> 8));
        msg.push_back((unsigned char)(first & 0xFF));
      }
      for (int d = first; d < first + count; d++) {
        int s = t.source[(size_t)d];
        if (!bytes) msg.push_back((unsigned char)(s >> 8));
        msg.push_back((unsigned char)(s & 0xFF));
      }
      Transmit(peer, c, msg);
    }
  }

  void Handle(simkit::Peer& peer, Controller& c, const std::vector<unsigned char>& msg) {
    Request r = Decode(msg);
    if (r.kind == Request::kNoKind) {
      server_.Trace("connection %d: message %02x of %zu bytes acknowledged, not acted on", peer.Id(), msg[0],
                    msg.size());
      return;
    }
    c.heard = r.form;
    // What the controller asked, before any check: tests read the requests
    // from this line.
    if (r.kind == Request::kMakeRoute)
      server_.Trace("connection %d: asked %sconnect matrix %d level %d dest %d source %d", peer.Id(),
                    r.form == Form::Extended ? "extended " : "", r.matrix, r.level, r.dest, r.source);
    else if (r.kind == Request::kAskOne)
      server_.Trace("connection %d: asked %sinterrogate matrix %d level %d dest %d", peer.Id(),
                    r.form == Form::Extended ? "extended " : "", r.matrix, r.level, r.dest);
    else
      server_.Trace("connection %d: asked %stally dump matrix %d level %d", peer.Id(),
                    r.form == Form::Extended ? "extended " : "", r.matrix, r.level);
    if (!Exists(r.matrix, r.level)) {
      server_.Trace("connection %d: no matrix %d level %d: not answered", peer.Id(), r.matrix, r.level);
      return;
    }
    if (r.kind == Request::kAskAll) {
      Dump(peer, c, r.matrix, r.level, r.form);
      return;
    }
    if (r.dest >= dests_) {
      server_.Trace("connection %d: no destination %d: not answered", peer.Id(), r.dest);
      return;
    }
    if (r.kind == Request::kAskOne) {
      Report(peer, c, false, r.matrix, r.level, r.dest, r.form);
      return;
    }
    if (r.source >= sources_) {
      server_.Trace("connection %d: no source %d: connect refused", peer.Id(), r.source);
      return;
    }
    Table& t = Of(r.matrix, r.level);
    if (t.locked[(size_t)r.dest]) {
      server_.Trace("connection %d: destination %d is locked: connect refused", peer.Id(), r.dest);
      return;
    }
    t.source[(size_t)r.dest] = (uint16_t)r.source;
    // The requester hears in the form of its request, the others in theirs;
    // every report names the matrix and level of the route made.
    for (simkit::Peer* other : server_.Peers()) {
      Controller& oc = *other->Data<Controller>();
      Report(*other, oc, true, r.matrix, r.level, r.dest, other == &peer ? r.form : Form::Request);
    }
  }

  void RouteByItself(int matrix, int level, int dest, int src) {
    Of(matrix, level).source[(size_t)dest] = (uint16_t)src;
    server_.Trace("route by itself: matrix %d level %d dest %d source %d", matrix, level, dest, src);
    if (server_.Silent()) return;
    for (simkit::Peer* p : server_.Peers())
      Report(*p, *p->Data<Controller>(), true, matrix, level, dest, Form::Request);
  }

  // The next unlocked destination of the driver's table moves on to the next source.
  void ChangeByItself() {
    Table& t = Of(kDefaultMatrix, kDefaultLevel);
    for (int tries = 0; tries < dests_; tries++) {
      int d = nextAuto_;
      nextAuto_ = (nextAuto_ + 1) % dests_;
      if (t.locked[(size_t)d]) continue;
      RouteByItself(kDefaultMatrix, kDefaultLevel, d, (t.source[(size_t)d] + 1) % sources_);
      return;
    }
  }

  // ---- control lines and options

  // D [M L] from words[first...]: false with *why when they are not.
  bool Place(const Line& l, size_t first, int* dest, int* matrix, int* level, std::string* why) {
    *matrix = kDefaultMatrix;
    *level = kDefaultLevel;
    if (l.words.size() == first + 3) {
      if (!ParseNumber(l.words[first + 1], 0, matrices_ - 1, matrix) ||
          !ParseNumber(l.words[first + 2], 0, levels_ - 1, level)) {
        *why = "matrix must be a number from 0 to " + std::to_string(matrices_ - 1) + " and level from 0 to " +
               std::to_string(levels_ - 1);
        return false;
      }
    }
    if (!ParseNumber(l.words[first], 0, dests_ - 1, dest)) {
      *why = "destination must be a number from 0 to " + std::to_string(dests_ - 1);
      return false;
    }
    return true;
  }

  void AddCommands() {
    server_.AddCommand("route", "route D S [M L]",
                       "make a route by itself (matrix 1, level 0 unless given); every controller is told",
                       [this](const Line& l) {
                         if (l.words.size() != 3 && l.words.size() != 5) return Error("usage: route D S [M L]");
                         int d, s, m, v;
                         std::string why;
                         Line place = l;
                         place.words.erase(place.words.begin() + 2);  // D [M L]
                         if (!Place(place, 1, &d, &m, &v, &why)) return Error(why);
                         if (!ParseNumber(l.words[2], 0, sources_ - 1, &s))
                           return Error("source must be a number from 0 to " + std::to_string(sources_ - 1));
                         RouteByItself(m, v, d, s);
                         return Ok();
                       });
    server_.AddCommand("get", "get D [M L]", "the source on destination D, and \"locked\" when it is",
                       [this](const Line& l) {
                         if (l.words.size() != 2 && l.words.size() != 4) return Error("usage: get D [M L]");
                         int d, m, v;
                         std::string why;
                         if (!Place(l, 1, &d, &m, &v, &why)) return Error(why);
                         const Table& t = Of(m, v);
                         return Ok(std::to_string(d) + " " + std::to_string(t.source[(size_t)d]) +
                                   (t.locked[(size_t)d] ? " locked" : ""));
                       });
    for (const char* verb : {"lock", "unlock"}) {
      bool lock = !strcmp(verb, "lock");
      server_.AddCommand(verb, lock ? "lock D [M L]" : "unlock D [M L]",
                         lock ? "refuse connects to destination D" : "allow connects to destination D again",
                         [this, lock, verb](const Line& l) {
                           if (l.words.size() != 2 && l.words.size() != 4)
                             return Error(std::string("usage: ") + verb + " D [M L]");
                           int d, m, v;
                           std::string why;
                           if (!Place(l, 1, &d, &m, &v, &why)) return Error(why);
                           Of(m, v).locked[(size_t)d] = lock;
                           return Ok();
                         });
    }
    server_.AddCommand("form", "form request|normal|extended",
                       "answer in the form of each request (and to a silent controller by the normal-form rule), "
                       "or always in one form",
                       [this](const Line& l) {
                         Form f;
                         if (l.words.size() != 2 || !ParseForm(l.words[1], &f))
                           return Error("usage: form request|normal|extended");
                         form_ = f;
                         return Ok();
                       });
    server_.AddCommand("auto-change", "auto-change MS|off",
                       "every MS milliseconds the next unlocked destination moves on to the next source",
                       [this](const Line& l) {
                         int ms = 0;
                         if (l.words.size() == 2 && l.words[1] == "off") {
                           autoChangeMs_ = 0;
                           nextChange_ = -1;
                           return Ok();
                         }
                         if (l.words.size() != 2 || !ParseNumber(l.words[1], 1, 86400000, &ms))
                           return Error("usage: auto-change MS|off, MS from 1 to 86400000");
                         autoChangeMs_ = ms;
                         nextChange_ = simkit::NowMs() + ms;
                         return Ok();
                       });
    server_.AddCommand("flood", "flood RATE [MS]|off",
                       "send RATE unsolicited tallies a second to every controller, of matrix 1 level 0's "
                       "destinations in turn with their routes, for MS milliseconds (or until off); a controller "
                       "that does not read is skipped (held-back in status)",
                       [this](const Line& l) {
                         int rate = 0, ms = 0;
                         if (l.words.size() == 2 && l.words[1] == "off") {
                           StopFlood("told off");
                           return Ok();
                         }
                         if ((l.words.size() != 2 && l.words.size() != 3) ||
                             !ParseNumber(l.words[1], 1, kMaxFloodRate, &rate) ||
                             (l.words.size() == 3 && !ParseNumber(l.words[2], 1, 86400000, &ms)))
                           return Error("usage: flood RATE [MS]|off, RATE from 1 to " + std::to_string(kMaxFloodRate) +
                                        ", MS from 1 to 86400000");
                         flooded_ = heldBack_ = 0;
                         StartFlood(rate, ms);
                         return Ok();
                       });
    server_.AddCommand("repeat", "repeat MS [TIMES]|off",
                       "send a message again when the controller has not acknowledged it within MS milliseconds, "
                       "at most TIMES times (default 3)",
                       [this](const Line& l) {
                         int ms = 0, times = 3;
                         if (l.words.size() == 2 && l.words[1] == "off") {
                           repeatMs_ = 0;
                           for (simkit::Peer* p : server_.Peers()) p->Data<Controller>()->waiting.clear();
                           return Ok();
                         }
                         if ((l.words.size() != 2 && l.words.size() != 3) ||
                             !ParseNumber(l.words[1], 1, 86400000, &ms) ||
                             (l.words.size() == 3 && !ParseNumber(l.words[2], 1, 100, &times)))
                           return Error("usage: repeat MS [TIMES]|off, MS from 1 to 86400000, TIMES from 1 to 100");
                         repeatMs_ = ms;
                         repeatTimes_ = times;
                         return Ok();
                       });
  }

  void AddOptions() {
    server_.AddOption("--dests", "N", "destinations, 1 to 65336 (default 256)", [this](const char* v) {
      return ParseNumber(v, 1, kMaxDests, &dests_) ? "" : "--dests needs a number from 1 to 65336";
    });
    server_.AddOption("--sources", "N", "sources, 1 to 65536 (default 256)", [this](const char* v) {
      return ParseNumber(v, 1, kMaxSources, &sources_) ? "" : "--sources needs a number from 1 to 65536";
    });
    server_.AddOption("--matrices", "N", "matrices, 2 to 256 (default 16)", [this](const char* v) {
      return ParseNumber(v, 2, 256, &matrices_) ? "" : "--matrices needs a number from 2 to 256";
    });
    server_.AddOption("--levels", "N", "levels of each matrix, 1 to 256 (default 16)", [this](const char* v) {
      return ParseNumber(v, 1, 256, &levels_) ? "" : "--levels needs a number from 1 to 256";
    });
    server_.AddOption(
        "--form", "F", "request (default), normal or extended (as the form command)",
        [this](const char* v) { return ParseForm(v, &form_) ? "" : "--form needs request, normal or extended"; });
    server_.AddOption("--route", "D:S", "start with source S on destination D (repeatable)", [this](const char* v) {
      std::string t = v;
      size_t colon = t.find(':');
      int d = 0, s = 0;
      if (colon == std::string::npos || !ParseNumber(t.substr(0, colon), 0, kMaxDests - 1, &d) ||
          !ParseNumber(t.substr(colon + 1), 0, kMaxSources - 1, &s))
        return "--route needs D:S, a destination and a source number";
      startRoutes_.push_back({d, s});
      return "";
    });
    server_.AddOption("--lock", "D", "lock destination D: connects to it are refused (repeatable)",
                      [this](const char* v) {
                        int d = 0;
                        if (!ParseNumber(v, 0, kMaxDests - 1, &d)) return "--lock needs a destination number";
                        startLocks_.push_back(d);
                        return "";
                      });
    server_.AddOption("--flood", "RATE", "send RATE unsolicited tallies a second from the start (as the flood command)",
                      [this](const char* v) {
                        return ParseNumber(v, 1, kMaxFloodRate, &startFloodRate_)
                                   ? ""
                                   : "--flood needs a rate from 1 to " + std::to_string(kMaxFloodRate);
                      });
    server_.AddOption("--auto-change", "MS", "change a route by itself every MS milliseconds", [this](const char* v) {
      return ParseNumber(v, 1, 86400000, &autoChangeMs_) ? "" : "--auto-change needs a time in milliseconds, 1 or more";
    });
  }

  simkit::Server& server_;
  int dests_ = 256, sources_ = 256, matrices_ = 16, levels_ = 16;
  Form form_ = Form::Request;
  int autoChangeMs_ = 0;
  int64_t nextChange_ = -1;
  int nextAuto_ = 0;
  int repeatMs_ = 0, repeatTimes_ = 3;
  int startFloodRate_ = 0;
  int floodRate_ = 0;  // 0: no flood
  int64_t floodStart_ = 0, floodEnd_ = -1;
  int64_t floodMade_ = 0;  // tallies made since floodStart_ (sent or held back)
  int nextFlood_ = 0;
  unsigned long long flooded_ = 0, heldBack_ = 0;
  std::map<int, Table> tables_;  // by matrix * 256 + level
  std::vector<std::pair<int, int>> startRoutes_;
  std::vector<int> startLocks_;
};

const char kAbout[] =
    "A SW-P-08 router on 127.0.0.1 for tests and demos: one crosspoint table per\n"
    "matrix and level, interrogates, connects and tally dumps in the normal and\n"
    "the extended form.";

const char kNotes[] =
    "Numbers are the router's, counted from 0, as they travel in the messages. At\n"
    "start destination D of every table carries source D modulo the number of\n"
    "sources. The driver's requests go to matrix 1, level 0; commands and options\n"
    "without M L mean that table. A controller is answered in the form of its\n"
    "request; reports it did not ask for come in the form it last used, and to\n"
    "one that has sent nothing in the normal form unless a number is above 1023\n"
    "or the matrix or level above 15. While silent it acknowledges nothing and\n"
    "acts on nothing it hears.";

}  // namespace

int main(int argc, char** argv) {
  simkit::Server server("swp08sim", 7800, kAbout);
  server.AddNotes(kNotes);
  Router router(server);
  return server.Main(argc, argv, router);
}
