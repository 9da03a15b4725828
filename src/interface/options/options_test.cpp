/*
 * Checks the body and request options by building real payloads and comparing them byte for byte.
 * Streamed uploads are pulled through a small helper that acts as the sender, with different chunk
 * sizes. Temporary directories supply the files, including a missing one, an unreadable one and
 * one replaced while open. The header and query options are applied in sequence to a single
 * request, so the final state shows which ones replace and which ones add.
 */
#include "src/interface/options/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/options/options.h"
#include "lib/platform/files/files.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace vexo::interface_options {
namespace {

// Reads a streamed payload to its end, or returns the stream's error.
errors::Result<std::string> Drain(const Payload& p, size_t chunk = 7) {
  // Payloads without a source carry their whole body in data. For streams, the small default chunk
  // splits the head over many reads.
  if (!p.source) return p.data;
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    auto n = p.source(buf.data(), buf.size());
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

using support::TempDir;

TEST(BodyOptions, JSONAndForm) {
  auto json = JSON(nlohmann::ordered_json{{"b", "<&>"}, {"a", 1}}).Request();
  ASSERT_TRUE(json);
  // The ordered JSON type keeps "b" ahead of "a", where a sorting one would swap them.
  EXPECT_EQ(json->data, "{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":1}\n");
  EXPECT_EQ(json->content_type, "application/json");

  auto form = WWWFormURLEncoded("action=add&user=a%20b").Request();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->data, "action=add&user=a%20b");
  EXPECT_EQ(form->content_type, "application/x-www-form-urlencoded");

  // The camera's own form body stands wherever a Body is taken.
  Body camera_form = vapix_options::WWWFormURLEncoded("action=update");
  auto same = camera_form.Request();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data, "action=update");
  EXPECT_EQ(same->content_type, "application/x-www-form-urlencoded");
}

TEST(FormDataFromFile, StreamsOneFilePart) {
  TempDir dir;
  std::string path = dir.path() + "/pkg_1.0.eap";
  std::string content(100000, '\0');
  // 31 is odd, so the low byte runs through all 256 values, zero bytes and line breaks included,
  // before it repeats. Text handling anywhere on the way would show up as a difference.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(path, std::ios::binary) << content;

  Body body = FormDataFromFile(path);
  auto p = body.Request();
  ASSERT_TRUE(p) << p.error().What();
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(p->content_type.substr(0, prefix.size()), prefix);
  std::string boundary = p->content_type.substr(prefix.size());
  // Two hex digits for each of 30 random bytes.
  EXPECT_EQ(boundary.size(), 60u);

  auto sent = Drain(*p, 4096);
  ASSERT_TRUE(sent) << sent.error().What();
  EXPECT_EQ(*sent, "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"packfil\"; filename=\"pkg_1.0.eap\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       content + "\r\n--" + boundary + "--\r\n");

  // Each build opens the file afresh, with a new boundary.
  auto again = body.Request();
  ASSERT_TRUE(again);
  EXPECT_NE(again->content_type, p->content_type);
  // One byte per read is the smallest step the stream can take. The sizes can be compared although
  // the boundaries differ, because every boundary has the same length.
  auto resent = Drain(*again, 1);
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->size(), sent->size());
}

TEST(FormDataFromFile, Failures) {
  TempDir dir;
  auto missing = FormDataFromFile(dir.path() + "/none.eap").Request();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "failed to open file for form data: open " + dir.path() + "/none.eap: no such file or directory");

  // A directory opens but cannot be read: the stream must fail rather than end
  // with a closing boundary that makes the upload look complete.
  logger::Capture capture;
  auto p = FormDataFromFile(dir.path()).Request();
  // Building succeeds because opening a directory read-only works; the error can come only from
  // the first read of the file phase, after the head has gone out.
  ASSERT_TRUE(p) << p.error().What();
  auto sent = Drain(*p);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().What().find("is a directory"), std::string::npos) << sent.error().What();
  char buf[16];
  // A second call must not go on to the closing boundary after the failure.
  EXPECT_FALSE(p->source(buf, sizeof buf)) << "the stream stays failed";
  EXPECT_NE(capture.Text().find("failed to copy file content to io"), std::string::npos);
}

// An open file's upload sends that file: from its start at each build, with
// the caller's own offset left where it stood, and not what has been put at its
// path since it was opened. The descriptor stays the caller's to close.
TEST(FormDataFromFile, AnOpenFileIsSentNotWhatLiesAtItsPath) {
  TempDir dir;
  const std::string path = dir.path() + "/pkg_2.0.eap";
  std::string content(70000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(files::WriteFileAtomic(path, content, 0666));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  files::OpenFile file{fd, path};
  // A stream that read from the shared offset would leave out the first 1000 bytes.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  // The path now leads to other content, while fd still refers to the first file. Opening by path
  // at build time would send "another package".
  ASSERT_TRUE(files::WriteFileAtomic(path, "another package", 0666));

  Body body = FormDataFromFile(file);
  // The second round shows that draining the first stream used up neither the body nor the
  // caller's descriptor.
  for (int build = 0; build < 2; ++build) {
    SCOPED_TRACE(build);
    auto p = body.Request();
    ASSERT_TRUE(p) << p.error().What();
    // The first '=' in the content type is the one after "boundary", so the rest is the boundary
    // itself.
    const std::string boundary = p->content_type.substr(p->content_type.find('=') + 1);
    auto sent = Drain(*p, 4096);
    ASSERT_TRUE(sent) << sent.error().What();
    EXPECT_EQ(*sent, "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"packfil\"; filename=\"pkg_2.0.eap\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n" +
                         content + "\r\n--" + boundary + "--\r\n");
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);
  // Closing succeeds only if the streams closed their duplicates and left this descriptor open.
  EXPECT_TRUE(file.Close());
}

TEST(RequestOptions, HeadersAndQuery) {
  http::Request req;
  req.url = *http::URL::Parse("http://127.0.0.1/axis-cgi/applications/control.cgi?name=3");
  req.header.Set("Authorization", "Digest x");
  Query("key", "2").Apply(req);
  Query("id", "1").Apply(req);
  Query("key", "a b").Apply(req);
  Authorization("tok").Apply(req);
  Header("x-custom-header", "v1").Apply(req);
  Header("X-Custom-Header", "v2").Apply(req);
  // Keys come out sorted as id, key, name, while the two values of "key" keep the order they were
  // added in. The space in "a b" is encoded as a plus sign.
  EXPECT_EQ(req.url.raw_query, "id=1&key=2&key=a+b&name=3");
  EXPECT_EQ(req.header.Values("Authorization"), std::vector<std::string>{"Bearer tok"});
  // Both spellings of the name reach the same entry, so the second call replaces "v1" instead of
  // adding to it.
  EXPECT_EQ(req.header.Values("X-Custom-Header"), std::vector<std::string>{"v2"});
}

}  // namespace
}  // namespace vexo::interface_options
