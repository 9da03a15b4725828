// The framing the connection does itself on its busy path: unfragmented binary
// data frames read straight from the read-ahead buffer, and outgoing frames built
// straight into the outgoing buffer (masked on the way, for a client). Anything
// else (control frames, text, fragments, bad headers, limits) is left to Beast,
// which then reads the frame from the first byte; so what the connection accepts
// and how it fails stay Beast's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace vexo::websocket::frame {

inline constexpr uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kPing = 0x9, kPong = 0xA;
// The longest header: two bytes, eight of length, four of mask key.
inline constexpr size_t kMaxHeader = 14;

enum class Parse {
  Complete,  // a whole frame of the kind decoded here
  More,      // of that kind so far, but its header or payload is not all there
  Other,     // not decoded here (control, text, fragment, mask or length not as expected)
};

struct Frame {
  size_t header = 0;    // bytes before the payload
  uint64_t length = 0;  // payload bytes
  bool masked = false;
  uint8_t key[4] = {0, 0, 0, 0};
};

// Looks at the n bytes at p, the start of a frame: whether it is a final binary
// frame without extension bits, masked exactly when `masked`, its length in the
// shortest form and not above max (0: no limit).
inline Parse ParseData(const uint8_t* p, size_t n, bool masked, uint64_t max, Frame* f) {
  if (n < 1) return Parse::More;
  if (p[0] != (0x80 | kBinary)) return Parse::Other;
  if (n < 2) return Parse::More;
  if (((p[1] & 0x80) != 0) != masked) return Parse::Other;
  const uint8_t len7 = p[1] & 0x7F;
  size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (n < header) return Parse::More;
  uint64_t len = len7;
  if (len7 == 126) {
    len = (uint64_t{p[2]} << 8) | p[3];
    if (len < 126) return Parse::Other;
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    if (len <= 0xFFFF || (len >> 63) != 0) return Parse::Other;
  }
  if (max != 0 && len > max) return Parse::Other;
  f->header = header;
  f->length = len;
  f->masked = masked;
  if (masked) std::memcpy(f->key, p + header - 4, 4);
  if (n - header < len) return Parse::More;
  return Parse::Complete;
}

inline size_t HeaderBytes(uint64_t len, bool masked) {
  return 2 + (len < 126 ? 0 : len <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
}

// Writes a frame header at out (HeaderBytes long); key is null for an unmasked frame.
inline size_t PutHeader(uint8_t* out, uint8_t op, bool fin, uint64_t len, const uint8_t* key) {
  size_t i = 0;
  out[i++] = static_cast<uint8_t>((fin ? 0x80 : 0) | op);
  const uint8_t m = key ? 0x80 : 0;
  if (len < 126) {
    out[i++] = static_cast<uint8_t>(m | len);
  } else if (len <= 0xFFFF) {
    out[i++] = m | 126;
    out[i++] = static_cast<uint8_t>(len >> 8);
    out[i++] = static_cast<uint8_t>(len);
  } else {
    out[i++] = m | 127;
    for (int s = 56; s >= 0; s -= 8) out[i++] = static_cast<uint8_t>(len >> s);
  }
  if (key) {
    std::memcpy(out + i, key, 4);
    i += 4;
  }
  return i;
}

// Copies n bytes from src to dst, masked with key from key byte `at` (0-3) on;
// answers the key byte the next byte of the payload starts at. dst and src may be
// the same; key null copies only.
inline size_t MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* key, size_t at) {
  if (!key) {
    if (dst != src && n) std::memmove(dst, src, n);
    return at;
  }
  size_t i = 0;
  while (i < n && (at & 3) != 0) {
    dst[i] = src[i] ^ key[at & 3];
    ++i;
    ++at;
  }
  // Whole words: the key as it lines up from here.
  uint64_t k8;
  uint8_t kb[8];
  for (int j = 0; j < 8; ++j) kb[j] = key[j & 3];
  std::memcpy(&k8, kb, 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i, ++at) dst[i] = src[i] ^ key[at & 3];
  return at & 3;
}

// The bytes of a message of `total` payload bytes, cut into frames of at most
// `frag` bytes each (one frame when it fits, an empty one for an empty message).
inline size_t MessageBytes(size_t total, size_t frag, bool masked) {
  size_t n = 0, off = 0;
  do {
    const size_t len = std::min(frag, total - off);
    n += HeaderBytes(len, masked) + len;
    off += len;
  } while (off < total);
  return n;
}

// Writes one message (lead, then body) at out (MessageBytes long) as frames of
// at most frag bytes: the first with op, the others continuations, the last
// final. A masked frame takes its key from key(uint8_t[4]).
template <class Key>
void PutMessage(uint8_t* out, uint8_t op, std::string_view lead, std::string_view body, size_t frag, bool masked,
                Key&& key) {
  const size_t total = lead.size() + body.size();
  size_t off = 0;
  do {
    const size_t len = std::min(frag, total - off);
    uint8_t k[4];
    if (masked) key(k);
    const uint8_t* kp = masked ? k : nullptr;
    out += PutHeader(out, off == 0 ? op : kCont, off + len == total, len, kp);
    size_t at = 0, left = len, pos = off;
    if (pos < lead.size()) {
      const size_t n = std::min(lead.size() - pos, left);
      at = MaskCopy(out, reinterpret_cast<const uint8_t*>(lead.data()) + pos, n, kp, at);
      out += n;
      left -= n;
      pos += n;
    }
    MaskCopy(out, reinterpret_cast<const uint8_t*>(body.data()) + (pos - lead.size()), left, kp, at);
    out += left;
    off += len;
  } while (off < total);
}

}  // namespace vexo::websocket::frame
