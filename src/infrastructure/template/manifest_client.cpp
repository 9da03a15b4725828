/*
 * Fetches the manifest text over HTTP and turns each outcome into the text or an error that
 * callers can tell apart. Both requests run through the caller's executor and escape the device
 * id. The newer one judges the status itself and returns the body as it came; the older one has
 * its JSON answer read into Response and then base64-decoded. The two fixed errors are returned
 * unwrapped, so their text stays exact.
 */
#include "src/infrastructure/template/manifest_client.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "lib/httplib/network/executor.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/endpoints/endpoints.h"

namespace vexo::infrastructure_template {

namespace {

// A manifest is a small text; anything far bigger is not one.
constexpr uint64_t kMaxManifestBytes = 16 << 20;

}  // namespace

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace of
// Response. "Response." and "manifest" together form the field path seen in type errors.
void from_json(const nlohmann::json& j, Response& r) {
  gojson::FieldReader fields("Response.");
  if (fields.Whole(j, "template.Response")) fields.Text(j, "manifest", r.Manifest);
  fields.ThrowIfFailed();
}

// The function-local static is built once, on first use, so the reference stays valid and does not
// depend on initialization order between source files.
const errors::Error& ErrManifestNotModified() {
  static const errors::Error err = errors::Error::New("manifest not modified");
  return err;
}

const errors::Error& ErrBadGatewayStatus() {
  static const errors::Error err = errors::Error::New("bad gateway status");
  return err;
}

errors::Result<std::string> GetCloudManifestV3(const Context& ctx, network::Executor& client, std::string_view base,
                                               std::string_view device_id,
                                               const std::vector<std::string>& channel_ids, std::string_view token,
                                               std::string_view etag_in, std::string* etag_out) {
  // The caller may hand in the same field for both.
  const std::string etag(etag_in);
  // Must follow the copy above: etag_in may view this very string, and clearing first would lose
  // the If-None-Match value. Clearing early also covers each failure return below.
  if (etag_out) etag_out->clear();
  // The device id names one path segment; escaping keeps it from changing the path.
  std::string url = std::string(base) + endpoints::ManifestV3(http::PathEscape(device_id));
  std::string channels = strings::Join(channel_ids, ",");
  // The ids are joined before encoding, so a and b become the single value channels=a%2Cb. Without
  // ids the URL gets no "?" at all.
  if (!channels.empty()) {
    http::Values q;
    q.Add("channels", channels);
    url += "?" + q.Encode();
  }
  http::Header header;
  if (!etag.empty()) header.Set("If-None-Match", etag);
  network::Answer a = client.Send(ctx, {.method = "GET",
                                        .url = url,
                                        .token = std::string(token),
                                        .header = std::move(header),
                                        .accept = {200, 304, 502}});
  // Tested before Answered, since a request that was never built has no answer either and would be
  // reported as a failed pull.
  if (a.reply.Unbuilt) return errors::Fail(Errorf("failed to create request for manifestv3 got: %w", a.reply.Err));
  if (!a.reply.Answered) return errors::Fail(Errorf("failed to pull manifestv3 got: %w", a.reply.Err));
  http::Response& resp = a.response;
  switch (resp.status_code) {
    case 200:
      // Exactly 16,777,216 bytes still pass. The check comes before the ETag is stored, so a
      // refused text leaves no ETag that a later 304 could confirm.
      if (resp.body.size() > kMaxManifestBytes) {
        return errors::Fail(Errorf("failed to read manifestv3 response body got: %w",
                                   errors::Error::New("http: response body too large")));
      }
      if (etag_out) *etag_out = resp.header.Get("ETag");
      // resp refers into a, so without the move the whole body would be copied.
      return std::move(resp.body);
    case 304:
      // The field was cleared on entry; without this the next request would go out
      // unconditionally.
      if (etag_out) *etag_out = resp.header.Get("ETag");
      return errors::Fail(ErrManifestNotModified());
    case 502:
      return errors::Fail(ErrBadGatewayStatus());
    default:
      // The status goes into the text and into the error's own field. The executor's error is
      // passed along because this new one is built from the status alone.
      return errors::Fail(network::KeepRetryAfter(
          Errorf("failed to pull manifestv3 got status code %d", resp.status_code).WithHttpStatus(resp.status_code),
          a.reply.Err));
  }
}

errors::Result<std::string> GetCloudManifestV2(const Context& ctx, network::Executor& client, std::string_view base,
                                               std::string_view device_id, std::string_view token,
                                               std::string_view config_hash, bool skip_cache) {
  http::Header headers = network::BearerHeader(token);
  headers.Set("X-Config-Hash", std::string(config_hash));
  std::string url = std::string(base) + endpoints::ManifestV2(http::PathEscape(device_id)) +
                    (skip_cache ? "?skipCache=true" : "?skipCache=false");
  Response answer;
  network::Reply reply = client.CallWithStatus(ctx, "GET", url, &headers, nullptr, network::Into(&answer));
  if (reply.Err) {
    // Must come before the wrapping, which would leave nothing after "got: " for an error without
    // text. A 400 with an empty text therefore also counts as a bad gateway, while a 403
    // "forbidden" is wrapped and keeps its status.
    if (reply.Status == 502 || reply.Err.What().empty()) return errors::Fail(ErrBadGatewayStatus());
    return errors::Fail(Errorf("failed to pull manifestv2 got: %w", reply.Err).WithHttpStatus(reply.Status));
  }
  // An empty manifest decodes to an empty text and succeeds here; it is GenerateEdgeManifest that
  // refuses it.
  auto decoded = DecodeStdBase64(answer.Manifest);
  if (!decoded) return errors::Fail(Errorf("failed to base64 decode manifest response got: %w", decoded.error()));
  return decoded;
}

// Drops line breaks while noting where each kept character stood, then turns groups of four
// characters into up to three bytes. Error offsets therefore refer to the raw input: in "Zm", a
// line feed and "9!", the "!" is reported at byte 4.
errors::Result<std::string> DecodeStdBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Includes "-" and "_" of the URL-safe alphabet; "=" is handled before this lookup.
    return -1;
  };
  auto illegal = [](size_t at) {
    return errors::Fail(errors::Error::New("illegal base64 data at input byte " + std::to_string(at)));
  };
  // Positions in the input (with line breaks) of each significant character.
  std::vector<size_t> pos;
  std::string clean;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean += in[i];
    pos.push_back(i);
  }
  std::string out;
  size_t i = 0;
  while (i < clean.size()) {
    int quad[4];
    size_t got = 0;
    size_t pad = 0;
    for (; got < 4; ++got) {
      size_t k = i + got;
      if (k >= clean.size()) {
        // A group cut short without padding.
        return illegal(k == 0 ? 0 : (k < pos.size() ? pos[k] : in.size()));
      }
      char c = clean[k];
      if (c == '=') {
        // Padding: only in the third or fourth place of the last group.
        if (got < 2) return illegal(pos[k]);
        // "Zg==" stops at place 2 and gives pad 2; "Zm8=" stops at place 3 and gives pad 1.
        pad = 4 - got;
        for (size_t p = got; p < 4; ++p) {
          if (i + p >= clean.size() || clean[i + p] != '=') return illegal(i + p < pos.size() ? pos[i + p] : in.size());
        }
        // The loop above proved that i + 4 characters exist, so a difference means that more
        // follow and pos[i + 4] is in range. "Zg==Zg==" fails at byte 4.
        if (i + 4 != clean.size()) return illegal(pos[i + 4]);
        break;
      }
      int v = value(c);
      if (v < 0) return illegal(pos[k]);
      quad[got] = v;
    }
    uint32_t n = 0;
    // Stops before the padded places, whose quad entries were never set. For "Zg==", 25 << 18 | 32
    // << 12 is 0x660000, and its top byte is "f".
    for (size_t k = 0; k < 4 - pad; ++k) n |= static_cast<uint32_t>(quad[k]) << (18 - 6 * k);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    i += 4;
  }
  return out;
}

}  // namespace vexo::infrastructure_template
