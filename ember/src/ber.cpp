/*
** BER primitives of the Ember codec: identifier and length octets, INTEGER,
** BOOLEAN and REAL contents. Readers take what X.690's basic rules allow
** (non-minimal forms included) and reject what would make a value wrong or
** a length unbounded; writers produce the minimal forms.
*/
#include <charconv>
#include <cmath>
#include <cstring>

#include "embercodec.h"

namespace ember {
namespace ber {

Read ReadHeader(const uint8_t* p, size_t n, Header* h, const char** why) {
  if (n < 1) return Read::NeedMore;
  size_t i = 0;
  uint8_t first = p[i++];
  h->tagClass = first >> 6;
  h->constructed = (first & 0x20) != 0;
  uint32_t tag = first & 0x1F;
  if (tag == 0x1F) {
    // Multi-byte form: base 128, high bit set on all but the last octet.
    // Five octets carry 32 bits; more can only be padding or overflow.
    tag = 0;
    for (int k = 0;; k++) {
      if (i >= n) return Read::NeedMore;
      uint8_t c = p[i++];
      if (k == 5 || tag > (0xFFFFFFFFu >> 7)) {
        *why = "tag number longer than 32 bits";
        return Read::Bad;
      }
      tag = (tag << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
  }
  h->tag = tag;

  if (i >= n) return Read::NeedMore;
  uint8_t l = p[i++];
  h->indefinite = false;
  h->length = 0;
  if (l < 0x80) {
    h->length = l;
  } else if (l == 0x80) {
    if (!h->constructed) {
      *why = "indefinite length on a primitive element";
      return Read::Bad;
    }
    h->indefinite = true;
  } else if (l == 0xFF) {
    *why = "reserved length octet 0xFF";
    return Read::Bad;
  } else {
    size_t k = l & 0x7F;
    if (k > 4) {
      *why = "length of more than four octets";
      return Read::Bad;
    }
    if (i + k > n) return Read::NeedMore;
    uint32_t length = 0;
    for (size_t j = 0; j < k; j++) length = (length << 8) | p[i++];
    h->length = length;
  }
  h->size = (uint8_t)i;
  return Read::Ok;
}

size_t TagSize(uint32_t tag) {
  if (tag < 31) return 1;
  size_t n = 1;
  for (uint32_t t = tag; t; t >>= 7) n++;
  return n;
}

size_t LengthSize(size_t length) {
  if (length < 0x80) return 1;
  size_t n = 1;
  for (size_t l = length; l; l >>= 8) n++;
  return n;
}

uint8_t* WriteTag(uint8_t* p, TagClass tagClass, bool constructed, uint32_t tag) {
  uint8_t first = (uint8_t)((tagClass << 6) | (constructed ? 0x20 : 0));
  if (tag < 31) {
    *p++ = first | (uint8_t)tag;
    return p;
  }
  *p++ = first | 0x1F;
  int groups = 0;
  for (uint32_t t = tag; t; t >>= 7) groups++;
  for (int g = groups - 1; g >= 0; g--) {
    uint8_t c = (uint8_t)((tag >> (7 * g)) & 0x7F);
    *p++ = g ? (c | 0x80) : c;
  }
  return p;
}

uint8_t* WriteLength(uint8_t* p, size_t length) {
  if (length < 0x80) {
    *p++ = (uint8_t)length;
    return p;
  }
  int k = (int)LengthSize(length) - 1;
  *p++ = (uint8_t)(0x80 | k);
  for (int j = k - 1; j >= 0; j--) *p++ = (uint8_t)(length >> (8 * j));
  return p;
}

size_t IntegerContentSize(int64_t v) {
  // The fewest octets whose two's complement still holds v.
  size_t n = 1;
  while (n < 8) {
    int64_t lo = -(int64_t(1) << (8 * n - 1));
    int64_t hi = (int64_t(1) << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    n++;
  }
  return n;
}

uint8_t* WriteIntegerContent(uint8_t* p, int64_t v) {
  size_t n = IntegerContentSize(v);
  uint64_t u = (uint64_t)v;
  for (size_t j = n; j-- > 0;) *p++ = (uint8_t)(u >> (8 * j));
  return p;
}

bool DecodeInteger(const uint8_t* p, size_t n, int64_t* v, const char** why) {
  if (n == 0) {
    *why = "empty INTEGER";
    return false;
  }
  // Octets that only repeat the sign carry nothing.
  while (n > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) {
    p++;
    n--;
  }
  if (n > 8) {
    *why = "INTEGER larger than 64 bits";
    return false;
  }
  uint64_t u = (p[0] & 0x80) ? ~uint64_t(0) : 0;
  for (size_t j = 0; j < n; j++) u = (u << 8) | p[j];
  *v = (int64_t)u;
  return true;
}

bool DecodeBoolean(const uint8_t* p, size_t n, bool* v, const char** why) {
  if (n != 1) {
    *why = "BOOLEAN not one octet long";
    return false;
  }
  *v = p[0] != 0;
  return true;
}

namespace {

// Binary form of a finite, non-zero double: odd mantissa M and exponent E
// with |v| = M * 2^E.
void SplitDouble(double v, uint64_t* mantissa, int* exponent) {
  int e = 0;
  double m = std::frexp(std::fabs(v), &e);  // m in [0.5, 1)
  uint64_t M = (uint64_t)std::ldexp(m, 53);
  int E = e - 53;
  while (!(M & 1)) {
    M >>= 1;
    E++;
  }
  *mantissa = M;
  *exponent = E;
}

size_t UnsignedSize(uint64_t u) {
  size_t n = 1;
  while (n < 8 && (u >> (8 * n))) n++;
  return n;
}

}  // namespace

size_t RealContentSize(double v) {
  if (v == 0.0 && !std::signbit(v)) return 0;
  if (v == 0.0 || std::isinf(v) || std::isnan(v)) return 1;
  uint64_t M;
  int E;
  SplitDouble(v, &M, &E);
  return 1 + IntegerContentSize(E) + UnsignedSize(M);
}

uint8_t* WriteRealContent(uint8_t* p, double v) {
  if (v == 0.0 && !std::signbit(v)) return p;
  if (std::isnan(v)) {
    *p++ = 0x42;
    return p;
  }
  if (std::isinf(v)) {
    *p++ = v > 0 ? 0x40 : 0x41;
    return p;
  }
  if (v == 0.0) {
    *p++ = 0x43;  // minus zero
    return p;
  }
  uint64_t M;
  int E;
  SplitDouble(v, &M, &E);
  size_t elen = IntegerContentSize(E);  // a double's exponent needs at most two octets
  *p++ = (uint8_t)(0x80 | (std::signbit(v) ? 0x40 : 0) | (elen - 1));
  p = WriteIntegerContent(p, E);
  size_t mlen = UnsignedSize(M);
  for (size_t j = mlen; j-- > 0;) *p++ = (uint8_t)(M >> (8 * j));
  return p;
}

namespace {

bool DecodeBinaryReal(const uint8_t* p, size_t n, double* v, const char** why) {
  uint8_t first = p[0];
  bool negative = (first & 0x40) != 0;
  int baseBits;
  switch ((first >> 4) & 3) {
    case 0: baseBits = 1; break;
    case 1: baseBits = 3; break;
    case 2: baseBits = 4; break;
    default: *why = "REAL with reserved base"; return false;
  }
  int scale = (first >> 2) & 3;
  size_t i = 1;
  size_t elen;
  switch (first & 3) {
    case 0: elen = 1; break;
    case 1: elen = 2; break;
    case 2: elen = 3; break;
    default:
      if (i >= n) {
        *why = "REAL exponent length missing";
        return false;
      }
      elen = p[i++];
      if (elen == 0) {
        *why = "REAL with empty exponent";
        return false;
      }
  }
  if (i + elen > n) {
    *why = "REAL exponent truncated";
    return false;
  }
  // The exponent: two's complement. Beyond 64 bits it can only mean a value
  // far outside the double's range, so it saturates.
  const uint8_t* ep = p + i;
  size_t en = elen;
  while (en > 1 && ((ep[0] == 0x00 && !(ep[1] & 0x80)) || (ep[0] == 0xFF && (ep[1] & 0x80)))) {
    ep++;
    en--;
  }
  int64_t exponent;
  if (en > 8) {
    exponent = (ep[0] & 0x80) ? INT64_MIN / 4 : INT64_MAX / 4;
  } else {
    const char* unused;
    DecodeInteger(ep, en, &exponent, &unused);
  }
  i += elen;

  // The mantissa: unsigned, the rest of the octets. Only its leading 64 bits
  // matter for a double; the rest shift the exponent.
  while (i < n && p[i] == 0) i++;
  if (i == n) {
    *v = negative ? -0.0 : 0.0;
    return true;
  }
  size_t mlen = n - i;
  size_t take = mlen < 8 ? mlen : 8;
  uint64_t M = 0;
  for (size_t j = 0; j < take; j++) M = (M << 8) | p[i + j];
  int64_t extraBits = (int64_t)(mlen - take) * 8;

  // value = M * 2^scale * base^exponent = M * 2^(scale + exponent*baseBits + extraBits)
  const int64_t kLimit = 1 << 20;  // far past any double
  if (exponent > kLimit) exponent = kLimit;
  if (exponent < -kLimit) exponent = -kLimit;
  int64_t bits = scale + exponent * baseBits + extraBits;
  if (bits > kLimit) bits = kLimit;
  if (bits < -kLimit) bits = -kLimit;
  double r = std::ldexp((double)M, (int)bits);
  *v = negative ? -r : r;
  return true;
}

// ISO 6093 numbers as X.690 allows them: leading spaces, a sign, digits with
// "." or "," as decimal mark, an exponent after "E" or "e".
bool DecodeDecimalReal(const uint8_t* p, size_t n, double* v, const char** why) {
  size_t i = 1;
  while (i < n && p[i] == ' ') i++;
  char text[128];
  size_t t = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  size_t digits = 0;
  bool mark = false, exponent = false, exponentNegative = false;
  size_t exponentDigits = 0;
  // For a value outside the double's range: the decimal order of magnitude
  // tells an overflow from an underflow.
  int64_t wholeDigits = 0, leadingZeros = 0, exponentValue = 0;
  bool nonZero = false;
  for (; i < n; i++) {
    char c = (char)p[i];
    if (t + 2 >= sizeof text) {
      *why = "decimal REAL too long";
      return false;
    }
    if (c >= '0' && c <= '9') {
      text[t++] = c;
      if (exponent) {
        exponentDigits++;
        if (exponentValue < 100000000) exponentValue = exponentValue * 10 + (c - '0');
      } else {
        digits++;
        if (c != '0') nonZero = true;
        if (!mark && nonZero) wholeDigits++;
        if (mark && !nonZero) leadingZeros++;
      }
    } else if ((c == '.' || c == ',') && !mark && !exponent) {
      mark = true;
      text[t++] = '.';
    } else if ((c == 'E' || c == 'e') && !exponent && digits) {
      exponent = true;
      text[t++] = 'e';
      if (i + 1 < n && (p[i + 1] == '+' || p[i + 1] == '-')) {
        exponentNegative = p[i + 1] == '-';
        if (exponentNegative) text[t++] = '-';
        i++;
      }
    } else {
      *why = "decimal REAL with a character outside its form";
      return false;
    }
  }
  if (!digits || (exponent && !exponentDigits)) {
    *why = "decimal REAL without digits";
    return false;
  }
  double r = 0.0;
  auto res = std::from_chars(text, text + t, r);
  if (res.ec == std::errc::result_out_of_range) {
    int64_t order = (wholeDigits ? wholeDigits : -leadingZeros) + (exponentNegative ? -exponentValue : exponentValue);
    r = order > 0 ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text + t) {
    *why = "decimal REAL not readable";
    return false;
  }
  *v = negative ? -r : r;
  return true;
}

}  // namespace

bool DecodeReal(const uint8_t* p, size_t n, double* v, const char** why) {
  if (n == 0) {
    *v = 0.0;
    return true;
  }
  uint8_t first = p[0];
  if (first & 0x80) return DecodeBinaryReal(p, n, v, why);
  if ((first & 0xC0) == 0x00) {
    uint8_t form = first & 0x3F;
    if (form < 1 || form > 3) {
      *why = "decimal REAL of unknown form";
      return false;
    }
    return DecodeDecimalReal(p, n, v, why);
  }
  // Special values: one octet.
  if (n != 1) {
    *why = "special REAL value longer than one octet";
    return false;
  }
  switch (first) {
    case 0x40: *v = HUGE_VAL; return true;
    case 0x41: *v = -HUGE_VAL; return true;
    case 0x42: *v = std::nan(""); return true;
    case 0x43: *v = -0.0; return true;
    default: *why = "reserved special REAL value"; return false;
  }
}

}  // namespace ber
}  // namespace ember
