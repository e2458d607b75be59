/*
** Ember frames: parameters to frame bytes and frame bytes to parameters.
**
** The encoder writes definite lengths (short or long form, whichever fits),
** sizing every container first so that each byte is written once into an
** output sized in advance. The decoder walks the BER tree of one whole frame:
** path containers ([CONTEXT n] or [PRIVATE n], each holding a SET), values
** ([APPLICATION 3] holding one universal element), and anything else skipped
** after its structure has been checked. Its structural checks match the
** Reassembler's, so every frame the Reassembler yields decodes.
*/
#include <cstdio>
#include <cstring>
#include <limits>

#include "embercodec.h"

namespace ember {

const uint8_t kFrameBegin[9] = {0x7F, 0x8F, 0xFF, 0xFE, 0xD9, 0x5C, 0x80, 0x30, 0x80};
const uint8_t kFrameEnd[4] = {0x00, 0x00, 0x00, 0x00};
const uint8_t kKeepAlive[13] = {0x7F, 0x8F, 0xFF, 0xFE, 0xD9, 0x5C, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00};

namespace {

using ber::LengthSize;
using ber::TagSize;

// ---------------------------------------------------------------------------
// Encoding

// One container of the tree being written: [CONTEXT tag] SET {...} at levels
// 1 to 4, [PRIVATE tag] SET { [APPLICATION 3] value } at level 5.
struct Node {
  uint32_t tag;
  int level;           // 1..5
  int parent;          // index into the node list, -1 at the top
  size_t param;        // level 5: the parameter it carries
  size_t setContent;   // bytes inside the SET
  size_t setSize;      // the SET element
  size_t total;        // the tagged container element
};

size_t ValueElementSize(const Value& v) {
  switch (v.type) {
    case Type::None: return 0;
    case Type::Integer: return 2 + ber::IntegerContentSize(v.integer);
    case Type::Boolean: return 3;
    case Type::Real: {
      size_t c = ber::RealContentSize(v.real);
      return 1 + LengthSize(c) + c;
    }
    case Type::Text: return 1 + LengthSize(v.text.size()) + v.text.size();
  }
  return 0;
}

// [APPLICATION 3] { value }, or nothing for a query.
size_t ValueWrapperSize(const Value& v) {
  if (v.type == Type::None) return 0;
  size_t e = ValueElementSize(v);
  return 1 + LengthSize(e) + e;
}

uint8_t* WriteValueWrapper(uint8_t* p, const Value& v) {
  if (v.type == Type::None) return p;
  *p++ = 0x63;  // [APPLICATION 3], constructed
  p = ber::WriteLength(p, ValueElementSize(v));
  switch (v.type) {
    case Type::Integer:
      *p++ = ber::kInteger;
      *p++ = (uint8_t)ber::IntegerContentSize(v.integer);
      p = ber::WriteIntegerContent(p, v.integer);
      break;
    case Type::Boolean:
      *p++ = ber::kBoolean;
      *p++ = 1;
      *p++ = v.integer ? 0xFF : 0x00;
      break;
    case Type::Real:
      *p++ = ber::kReal;
      p = ber::WriteLength(p, ber::RealContentSize(v.real));
      p = ber::WriteRealContent(p, v.real);
      break;
    case Type::Text:
      *p++ = ber::kUtf8String;
      p = ber::WriteLength(p, v.text.size());
      if (!v.text.empty()) memcpy(p, v.text.data(), v.text.size());
      p += v.text.size();
      break;
    case Type::None: break;
  }
  return p;
}

}  // namespace

void EncodeFrame(const Param* params, size_t count, std::vector<uint8_t>* out) {
  // The node list is reused between calls of a thread: encoding then needs
  // no allocation once it has grown.
  thread_local std::vector<Node> nodes;
  nodes.clear();
  int open[kPathDepth - 1] = {-1, -1, -1, -1};
  for (size_t i = 0; i < count; i++) {
    const uint32_t* path = params[i].path;
    int shared = 0;
    if (i > 0) {
      while (shared < kPathDepth - 1 && path[shared] == params[i - 1].path[shared]) shared++;
    }
    int parent = shared > 0 ? open[shared - 1] : -1;
    for (int level = shared; level < kPathDepth; level++) {
      nodes.push_back(Node{path[level], level + 1, parent, i, 0, 0, 0});
      int idx = (int)nodes.size() - 1;
      if (level < kPathDepth - 1) open[level] = idx;
      parent = idx;
    }
  }

  // Sizes bottom-up: a node's children always follow it in the list.
  size_t body = 0;
  for (size_t k = nodes.size(); k-- > 0;) {
    Node& node = nodes[k];
    if (node.level == kPathDepth) node.setContent = ValueWrapperSize(params[node.param].value);
    node.setSize = 1 + LengthSize(node.setContent) + node.setContent;
    node.total = TagSize(node.tag) + LengthSize(node.setSize) + node.setSize;
    if (node.parent >= 0)
      nodes[node.parent].setContent += node.total;
    else
      body += node.total;
  }

  size_t at = out->size();
  out->resize(at + sizeof kFrameBegin + body + sizeof kFrameEnd);
  uint8_t* p = out->data() + at;
  memcpy(p, kFrameBegin, sizeof kFrameBegin);
  p += sizeof kFrameBegin;
  for (const Node& node : nodes) {
    p = ber::WriteTag(p, node.level == kPathDepth ? ber::kPrivate : ber::kContext, true, node.tag);
    p = ber::WriteLength(p, node.setSize);
    *p++ = 0x31;  // SET, constructed
    p = ber::WriteLength(p, node.setContent);
    if (node.level == kPathDepth) p = WriteValueWrapper(p, params[node.param].value);
  }
  memcpy(p, kFrameEnd, sizeof kFrameEnd);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

constexpr size_t kOpen = std::numeric_limits<size_t>::max();  // indefinite length

class Walker {
 public:
  Walker(const uint8_t* f, size_t n, ParamSink& sink) : f_(f), n_(n), sink_(sink) {}

  Status Run() {
    if (n_ < sizeof kFrameBegin || memcmp(f_, kFrameBegin, sizeof kFrameBegin) != 0)
      return Status::Fail("does not begin with the frame header");
    size_t pos = sizeof kFrameBegin;
    bool any = false;
    // The SEQUENCE holds the top of the parameter tree, like a SET at depth 0.
    if (!SetContent(&pos, kOpen, n_, 2, 0, &any)) return Fail(pos);
    // Then the rest of the frame's own content: the CRC element at most.
    for (;;) {
      ber::Header h;
      int r = NextChild(&pos, kOpen, n_, &h);
      if (r < 0) return Fail(pos);
      if (r == 0) break;
      if (!(h.tagClass == ber::kApplication && h.tag == kCrcTag)) Note("element %s after the frame's SEQUENCE skipped", Describe(h));
      if (!Skip(&pos, h, 1, n_)) return Fail(pos);
    }
    if (pos != n_) return Status::Fail("bytes after the end of the frame");
    return Status::Ok();
  }

 private:
  Status Fail(size_t pos) {
    char line[128];
    snprintf(line, sizeof line, "%s at byte %zu", why_ ? why_ : "malformed", pos);
    return Status::Fail(line);
  }

  // The next child of a constructed element whose content ends at `end`
  // (kOpen: at its end-of-contents) and must stay within `limit`, the
  // nearest definite end around it or the frame's end. 1: a child whose
  // header is in *h, at *pos. 0: no more children, *pos is past the
  // element. -1: malformed.
  int NextChild(size_t* pos, size_t end, size_t limit, ber::Header* h) {
    if (end != kOpen && *pos == end) return 0;
    const char* past = limit == n_ ? "frame ends inside an element" : "element runs past its container";
    if (*pos >= limit) {
      why_ = past;
      return -1;
    }
    switch (ber::ReadHeader(f_ + *pos, limit - *pos, h, &why_)) {
      case ber::Read::Ok: break;
      case ber::Read::NeedMore:
        why_ = past;
        return -1;
      case ber::Read::Bad: return -1;
    }
    if (h->IsEndOfContents()) {
      if (h->length != 0 || h->size != 2) {  // exactly the two octets 00 00
        why_ = "malformed end-of-contents";
        return -1;
      }
      if (end != kOpen) {
        why_ = "end-of-contents inside a definite-length element";
        return -1;
      }
      *pos += 2;
      return 0;
    }
    if (h->tagClass == ber::kApplication && h->tag == kFrameTag) {
      why_ = "frame begin inside a frame";
      return -1;
    }
    if (!h->indefinite && (uint64_t)*pos + h->size + h->length > limit) {
      why_ = past;
      return -1;
    }
    return 1;
  }

  // End of the content of the element at pos (kOpen when indefinite), and
  // the limit its children must stay within.
  static size_t ContentEnd(size_t pos, const ber::Header& h) {
    return h.indefinite ? kOpen : pos + h.size + h.length;
  }
  static size_t ContentLimit(size_t pos, const ber::Header& h, size_t limit) {
    return h.indefinite ? limit : pos + h.size + h.length;
  }

  // Steps over the element at *pos, checking the structure inside. `open`
  // constructed elements are open around it.
  bool Skip(size_t* pos, const ber::Header& h, int open, size_t limit) {
    if (!h.constructed) {
      *pos += h.size + h.length;
      return true;
    }
    if (open >= kMaxNesting) {
      why_ = "elements nested too deeply";
      return false;
    }
    size_t end = ContentEnd(*pos, h);
    limit = ContentLimit(*pos, h, limit);
    *pos += h.size;
    for (;;) {
      ber::Header c;
      int r = NextChild(pos, end, limit, &c);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!Skip(pos, c, open + 1, limit)) return false;
    }
  }

  // The children of a SET at path depth `depth` (0: the frame's SEQUENCE).
  bool SetContent(size_t* pos, size_t end, size_t limit, int open, int depth, bool* any) {
    for (;;) {
      ber::Header h;
      int r = NextChild(pos, end, limit, &h);
      if (r < 0) return false;
      if (r == 0) return true;
      *any = true;
      bool pathClass = h.tagClass == ber::kContext || h.tagClass == ber::kPrivate;
      if (h.constructed && pathClass) {
        if (!Container(pos, h, open, depth + 1, limit)) return false;
      } else if (h.constructed && h.tagClass == ber::kApplication && h.tag == kValueTag) {
        if (!ValueElement(pos, h, open, depth, limit)) return false;
      } else {
        if (!(depth == 0 && h.tagClass == ber::kApplication && h.tag == kCrcTag))
          Note("element %s skipped", Describe(h));
        if (!Skip(pos, h, open, limit)) return false;
      }
    }
  }

  // A path container at `depth`: its SET (or SETs) hold the next level.
  bool Container(size_t* pos, const ber::Header& h, int open, int depth, size_t limit) {
    if (open >= kMaxNesting) {
      why_ = "elements nested too deeply";
      return false;
    }
    if (depth <= kPathDepth) path_[depth - 1] = h.tag;
    size_t end = ContentEnd(*pos, h);
    limit = ContentLimit(*pos, h, limit);
    *pos += h.size;
    bool any = false;
    for (;;) {
      ber::Header c;
      int r = NextChild(pos, end, limit, &c);
      if (r < 0) return false;
      if (r == 0) break;
      if (c.constructed && c.tagClass == ber::kUniversal && c.tag == ber::kSet) {
        if (open + 1 >= kMaxNesting) {
          why_ = "elements nested too deeply";
          return false;
        }
        size_t setEnd = ContentEnd(*pos, c);
        size_t setLimit = ContentLimit(*pos, c, limit);
        *pos += c.size;
        if (!SetContent(pos, setEnd, setLimit, open + 2, depth, &any)) return false;
      } else {
        any = true;
        Note("element %s in container %s skipped", Describe(c), PathText(depth));
        if (!Skip(pos, c, open + 1, limit)) return false;
      }
    }
    // An empty container at depth five asks for the value.
    if (depth == kPathDepth && !any) Emit(Value());
    return true;
  }

  // [APPLICATION 3] at `depth`: one universal element, the value.
  bool ValueElement(size_t* pos, const ber::Header& h, int open, int depth, size_t limit) {
    if (open >= kMaxNesting) {
      why_ = "elements nested too deeply";
      return false;
    }
    size_t end = ContentEnd(*pos, h);
    limit = ContentLimit(*pos, h, limit);
    *pos += h.size;
    bool first = true;
    for (;;) {
      ber::Header c;
      int r = NextChild(pos, end, limit, &c);
      if (r < 0) return false;
      if (r == 0) break;
      if (first) {
        first = false;
        if (depth != kPathDepth) {
          Note("value at depth %d not reported: %s", depth, PathText(depth));
        } else if (c.constructed || c.tagClass != ber::kUniversal) {
          Note("value %s of %s not reported: not a simple type", Describe(c), PathText(depth));
        } else {
          Decode(c, *pos + c.size);
        }
      }
      if (!Skip(pos, c, open + 1, limit)) return false;
    }
    if (first) Note("empty value of %s not reported", PathText(depth));
    return true;
  }

  void Decode(const ber::Header& h, size_t at) {
    const uint8_t* p = f_ + at;
    Value v;
    const char* why = nullptr;
    bool ok = false;
    switch (h.tag) {
      case ber::kInteger:
        v.type = Type::Integer;
        ok = ber::DecodeInteger(p, h.length, &v.integer, &why);
        break;
      case ber::kBoolean: {
        bool b = false;
        v.type = Type::Boolean;
        ok = ber::DecodeBoolean(p, h.length, &b, &why);
        v.integer = b ? 1 : 0;
        break;
      }
      case ber::kReal:
        v.type = Type::Real;
        ok = ber::DecodeReal(p, h.length, &v.real, &why);
        break;
      case ber::kUtf8String:
        v.type = Type::Text;
        v.text = std::string_view(reinterpret_cast<const char*>(p), h.length);
        ok = true;
        break;
      default:
        why = "a type the driver does not read";
        break;
    }
    if (!ok) {
      Note("value %s of %s not reported: %s", Describe(h), PathText(kPathDepth), why);
      return;
    }
    Emit(v);
  }

  void Emit(const Value& v) {
    for (int i = 0; i < kPathDepth; i++) {
      if (path_[i] > 2147483647u) {
        Note("%s not reported: path number out of range", PathText(kPathDepth));
        return;
      }
    }
    Param param;
    memcpy(param.path, path_, sizeof path_);
    param.value = v;
    sink_.OnParam(param);
  }

  // "[CONTEXT 4]", "UTF8String" and so on, for the notes.
  const char* Describe(const ber::Header& h) {
    static const char* const kClass[] = {"UNIVERSAL", "APPLICATION", "CONTEXT", "PRIVATE"};
    snprintf(describe_, sizeof describe_, "[%s %u]", kClass[h.tagClass & 3], h.tag);
    return describe_;
  }

  // The path down to `depth`, "4,1,1,6" or "4,1,1,6,1,..." when deeper.
  const char* PathText(int depth) {
    size_t used = 0;
    pathText_[0] = 0;
    int shown = depth < kPathDepth ? depth : kPathDepth;
    for (int i = 0; i < shown; i++) {
      int w = snprintf(pathText_ + used, sizeof pathText_ - used, i ? ",%u" : "%u", path_[i]);
      if (w < 0 || (size_t)w >= sizeof pathText_ - used) break;
      used += (size_t)w;
    }
    if (depth > kPathDepth && used + 5 < sizeof pathText_) memcpy(pathText_ + used, ",...", 5);
    return pathText_;
  }

  template <typename... Args>
  void Note(const char* fmt, Args... args) {
    char line[200];
    snprintf(line, sizeof line, fmt, args...);
    sink_.OnSkipped(line);
  }

  const uint8_t* f_;
  size_t n_;
  ParamSink& sink_;
  uint32_t path_[kPathDepth] = {0, 0, 0, 0, 0};
  const char* why_ = nullptr;
  char describe_[48];
  char pathText_[64];
};

}  // namespace

Status DecodeFrame(const uint8_t* frame, size_t size, ParamSink& sink) {
  return Walker(frame, size, sink).Run();
}

}  // namespace ember
