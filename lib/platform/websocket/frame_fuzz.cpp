// The connection's own framing against Beast's, for the same bytes.
//
// Reading: any bytes as what a client (or a server) receives after the upgrade.
// Every frame the busy path decodes (frame::ParseData, from the first byte on,
// while it answers Complete) must be the message Beast reads at that place, with
// the same bytes, and Beast must not fail before it.
//
// Writing: the rest of the input as one binary message (its first bytes as the
// lead) framed by frame::PutMessage with the write buffer size the input picks.
// Beast, as the peer, must read back exactly that message, and Beast's own
// writer must build the same frames for it (header by header; the mask keys may
// differ, the unmasked payloads may not).
//
// Input: byte 0 picks the reading role (bit 0: server) and the read limit (bits
// 1-2); bytes 1-2 the write buffer size; bytes 3.. are the bytes received and
// the message written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/platform/websocket/frame.h"

namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace net = boost::asio;
namespace frame = vexo::websocket::frame;
using Stream = bws::stream<beast::test::stream>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A client and a server after the upgrade, on connected test streams.
struct Pair {
  net::io_context ioc;
  Stream client{ioc};
  Stream server{ioc};
  Pair() {
    client.next_layer().connect(server.next_layer());
    bool shook = false, accepted = false;
    client.async_handshake("localhost", "/", [&](beast::error_code ec) { shook = !ec; });
    server.async_accept([&](beast::error_code ec) { accepted = !ec; });
    ioc.run();
    Check(shook && accepted);
  }
};

struct Message {
  bool text = false;
  std::string data;
};

// Beast's reading of bytes received by `reader`, until it fails or they end.
std::vector<Message> BeastReads(Stream& reader, std::string_view bytes, uint64_t max) {
  reader.read_message_max(max);
  reader.next_layer().append(bytes);
  reader.next_layer().close_remote();
  std::vector<Message> out;
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    reader.read(buf, ec);
    if (ec) return out;
    out.push_back(Message{reader.got_text(), beast::buffers_to_string(buf.data())});
  }
}

// One frame as it is on the wire.
struct Wire {
  uint8_t b0 = 0;
  uint64_t len = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// The frames of bytes that hold whole frames only.
std::vector<Wire> Frames(std::string_view bytes) {
  std::vector<Wire> out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    Check(n - i >= 2);
    Wire w;
    w.b0 = p[i];
    w.masked = (p[i + 1] & 0x80) != 0;
    const uint8_t len7 = p[i + 1] & 0x7F;
    i += 2;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    Check(n - i >= ext);
    w.len = len7;
    if (ext) {
      w.len = 0;
      for (size_t j = 0; j < ext; ++j) w.len = (w.len << 8) | p[i + j];
    }
    i += ext;
    uint8_t key[4] = {0, 0, 0, 0};
    if (w.masked) {
      Check(n - i >= 4);
      std::memcpy(key, p + i, 4);
      Check((key[0] | key[1] | key[2] | key[3]) != 0);
      i += 4;
    }
    Check(n - i >= w.len);
    w.payload.assign(reinterpret_cast<const char*>(p + i), w.len);
    if (w.masked) {
      auto* d = reinterpret_cast<uint8_t*>(w.payload.data());
      frame::MaskCopy(d, d, w.payload.size(), key, 0);
    }
    i += w.len;
    out.push_back(std::move(w));
  }
  return out;
}

void CheckReading(bool server, uint64_t max, std::string_view bytes) {
  // The busy path's decoding, from the first byte on.
  std::vector<std::string> mine;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  for (;;) {
    frame::Frame f;
    if (frame::ParseData(p + at, bytes.size() - at, server, max, &f) != frame::Parse::Complete) break;
    Check(f.header + f.length <= bytes.size() - at);
    std::string data(reinterpret_cast<const char*>(p + at + f.header), f.length);
    if (f.masked) {
      auto* d = reinterpret_cast<uint8_t*>(data.data());
      frame::MaskCopy(d, d, data.size(), f.key, 0);
    }
    mine.push_back(std::move(data));
    at += f.header + f.length;
  }
  if (mine.empty()) return;
  Pair pair;
  auto theirs = BeastReads(server ? pair.server : pair.client, bytes, max);
  Check(theirs.size() >= mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    Check(!theirs[i].text);
    Check(theirs[i].data == mine[i]);
  }
}

void CheckWriting(bool client, size_t frag, std::string_view msg) {
  const std::string_view lead = msg.substr(0, std::min<size_t>(msg.size(), 1));
  const std::string_view body = msg.substr(lead.size());
  std::string mine(frame::MessageBytes(msg.size(), frag, client), '\0');
  uint32_t next = 0x9e3779b9;
  frame::PutMessage(reinterpret_cast<uint8_t*>(mine.data()), frame::kBinary, lead, body, frag, client,
                    [&](uint8_t* k) {
                      next = next * 1664525u + 1013904223u;
                      std::memcpy(k, &next, 4);
                      if ((k[0] | k[1] | k[2] | k[3]) == 0) k[0] = 1;
                    });

  // Beast, as the peer, reads back the message.
  {
    Pair pair;
    auto read = BeastReads(client ? pair.server : pair.client, mine, 0);
    Check(read.size() == 1 && !read[0].text && read[0].data == msg);
  }
  // Beast's writer builds the same frames.
  Pair pair;
  Stream& writer = client ? pair.client : pair.server;
  Stream& peer = client ? pair.server : pair.client;
  writer.write_buffer_bytes(frag);
  writer.binary(true);
  beast::error_code ec;
  writer.write(net::buffer(msg.data(), msg.size()), ec);
  Check(!ec);
  auto a = Frames(mine), b = Frames(peer.next_layer().str());
  Check(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    Check(a[i].b0 == b[i].b0 && a[i].len == b[i].len && a[i].masked == b[i].masked && a[i].masked == client);
    Check(a[i].payload == b[i].payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool server = (data[0] & 1) != 0;
  static constexpr uint64_t kLimits[4] = {16u << 20, 0, 1024, 10};
  const uint64_t max = kLimits[(data[0] >> 1) & 3];
  const size_t frag = 8 + ((size_t{data[1]} << 8) | data[2]);
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  CheckReading(server, max, rest);
  // As a message: the client masks it, the server does not.
  CheckWriting(!server, frag, rest.substr(0, 70000));
  return 0;
}
