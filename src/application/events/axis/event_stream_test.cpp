// The event stream against the camera double's event side: session token,
// subscription, delivery, and starting over after every kind of failure.
#include "src/application/events/axis/event_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::axis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Every log line at debug level and above, for the duration of a test.
class LogCapture {
 public:
  // The sink runs on whichever thread logs, including pool and runtime threads, so it appends
  // under mu_. The logger that was global before is kept in old_ for the destructor to put back.
  LogCapture() {
    logger::Config cfg;
    cfg.ConsoleLevel = logger::Level::Debug;
    auto l = logger::New(cfg, [this](std::string_view line) {
      std::lock_guard g(mu_);
      // Lines are joined without a separator. The flood test splits the text with getline, so it
      // relies on the line ending being part of what the sink receives.
      text_ += line;
    });
    old_ = logger::ReplaceGlobal(*l);
  }
  // The sink holds a bare pointer to this object, so the global logger is switched back before mu_
  // and text_ are destroyed. Tests declare the capture ahead of their stream, which makes the
  // stream's destructor, and the Stop inside it, run while the capture is still installed.
  ~LogCapture() { logger::ReplaceGlobal(old_); }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  logger::LoggerPtr old_;
};

// Notifications the handler saw.
class Seen {
 public:
  // Called from the stream's handler on a runtime thread while the test thread waits, hence the
  // lock and the wake-up.
  void Add(const EventNotification& n) {
    std::lock_guard l(mu_);
    items_.push_back(n);
    cv_.notify_all();
  }
  // Waits until n notifications have arrived in total since the fixture was built, not n further
  // ones: after three events, WaitFor(3) returns at once and WaitFor(4) waits for the next. Gives
  // false when 10 seconds pass first.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return items_.size() >= n; });
  }
  // Returns a copy, so the caller can inspect it without the lock while the handler may still be
  // adding.
  std::vector<EventNotification> All() {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventNotification> items_;
};

// Joins a stream to a camera double over a real connection. gtest builds a new fixture for each
// test, so counts of tokens and subscriptions start afresh per test, but they carry on across the
// cases of a loop inside one test.
class EventStreamTest : public ::testing::Test {
 protected:
  // The requester is made last because it needs the address of the started event side. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    ASSERT_TRUE(events_.Start());
    req_ = rigs::CameraRequester(events_.URL());
  }
  // Builds a stream that is ready for Start but not started. The 20 ms reconnect interval replaces
  // the default 5 seconds so that tests can sit through several attempts. With the default stall
  // of 60 s the first ping would be due after 20 s of quiet, which keeps pings out of the tests
  // that are not about them.
  std::shared_ptr<EventStream> Stream(std::string filter = "", std::chrono::nanoseconds stall = 60s) {
    auto s = NewEventStream(Context::Background(),
                            {WithDeviceRequester(req_), WithReconnectInterval(20ms),
                             WithEventTopic("tnsaxis:Storage/RecorderStatus"), WithEventContentFilter(filter),
                             WithStallTimeout(stall)});
    s->SetEventHandler([this](const EventNotification& n) { seen_.Add(n); });
    return s;
  }

  // Must stay declared before events_, whose initializer uses it; members are built in declaration
  // order and destroyed in reverse.
  fakes::CameraDouble cam_;
  fakes::CameraEvents events_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
  Seen seen_;
};

TEST_F(EventStreamTest, SubscribesWithTheSessionTokenAndDeliversOnlyNotifications) {
  LogCapture logs;
  auto s = Stream("boolean(//SimpleItem[@Name=\"name\" and @Value=\"r1\"])");
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  auto sub = events_.Subscriptions().at(0);
  auto tokens = events_.IssuedTokens();
  // One token means the first attempt got through, since every attempt asks for a new one before
  // it dials.
  ASSERT_EQ(tokens.size(), 1u);
  // The base address already carries a query, so the token is appended with "&" rather than "?".
  EXPECT_EQ(sub.target, "/vapix/ws-data-stream?sources=events&wssession=" + tokens[0]);
  EXPECT_EQ(sub.request["apiVersion"], "1.0");
  EXPECT_EQ(sub.request["method"], "events:configure");
  const std::string context = sub.request["context"];
  ASSERT_THAT(context, ::testing::StartsWith("config-"));
  // Skips the 7 characters of "config-": "config-1700000000" leaves 1700000000, the Unix time in
  // seconds at which the request was built.
  const int64_t sent = std::stoll(context.substr(7));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(now - sent, 60);
  // The raw string needs the delimiter x because the filter text itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(sub.request["params"]["eventFilterList"],
            nlohmann::json::parse(R"x([{"topicFilter":"tnsaxis:Storage/RecorderStatus",)x"
                                  R"x("contentFilter":"boolean(//SimpleItem[@Name=\"name\" and @Value=\"r1\"])"}])x"));

  // Other methods and messages that do not decode are skipped; the connection stays.
  EXPECT_EQ(events_.Push(R"({"apiVersion":"1.0","method":"events:other","params":{}})"), 1u);
  // The number 1 where "data" takes strings makes ParseEventResponse fail, although the method is
  // the right one. This and the next message produce the parse error looked for in the log below.
  EXPECT_EQ(events_.Push(R"({"method":"events:notify","params":{"notification":{"message":{"data":{"a":1}}}}})"), 1u);
  EXPECT_EQ(events_.Push("not json"), 1u);
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("tnsaxis:Storage/RecorderStatus", {{"name", "r1"}},
                                                           {{"status", "Created"}})),
            1u);
  ASSERT_TRUE(seen_.WaitFor(1));
  auto got = seen_.All();
  // The stream takes up its next read after it has dealt with the current message, so once the
  // last of the four has arrived the other three have been handled. A count of exactly one
  // therefore shows that none of them reached the handler.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, "tnsaxis:Storage/RecorderStatus");
  EXPECT_EQ(got[0].Message.Data.at("status"), "Created");
  EXPECT_EQ(got[0].Message.Source.at("name"), "r1");
  EXPECT_EQ(events_.Connections(), 1u);
  s->Stop();
  EXPECT_THAT(logs.Text(), HasSubstr("failed to parse event data"));
  // The capture includes debug lines, among them the one naming the address being dialled, which
  // is logged without its token.
  EXPECT_THAT(logs.Text(), Not(HasSubstr(tokens[0])));
}

// A camera that sends one undecodable message after another gets one line, then
// the count of what followed, not a line each.
TEST_F(EventStreamTest, AFloodOfUndecodableMessagesIsLoggedWithItsCount) {
  LogCapture logs;
  auto s = Stream();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  constexpr int kBad = 500;
  std::vector<std::string> batch(kBad, "not json");
  // The good notification goes last as a marker: messages are handled in order, so seeing it means
  // all 500 bad ones have been through the parser.
  batch.push_back(fakes::CameraEvents::Notification("tnsaxis:Storage/RecorderStatus", {{"name", "r1"}}, {}));
  events_.PushBatch(batch);
  ASSERT_TRUE(seen_.WaitFor(1));
  s->Stop();  // lets out the count held
  int lines = 0, total = 0;
  std::istringstream in(logs.Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find("failed to parse event data") == std::string::npos) continue;
    lines++;
    auto at = line.find("\"repeated\": ");
    // A line without a count stands for one message, a line with one for that many. The searched
    // text is 12 characters long, so at + 12 is the first digit, and stoi stops after the number.
    // One plain line and one line with a count of 499 add up to 500.
    total += at == std::string::npos ? 1 : std::stoi(line.substr(at + 12));
  }
  EXPECT_EQ(total, kBad);
  // At least the first message's own line and one line with a count. The upper bound leaves room
  // for intervals that run out during the flood, yet is far below a line per message.
  EXPECT_GE(lines, 2);
  EXPECT_LT(lines, 10);
}

// The member must be absent altogether; an empty string sent as "contentFilter" would fail the
// comparison.
TEST_F(EventStreamTest, AnEmptyContentFilterIsLeftOut) {
  auto s = Stream();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  EXPECT_EQ(events_.Subscriptions()[0].request["params"]["eventFilterList"],
            nlohmann::json::parse(R"([{"topicFilter":"tnsaxis:Storage/RecorderStatus"}])"));
}

// The cases fail at different steps. Status 202 is a success code but not the 200 that
// GetSessionToken insists on, 500 comes back as a request error, and the refused filter fails
// after the connection is open, in OnConfigAnswer. All three must end in Retry.
TEST_F(EventStreamTest, StartsOverAfterEveryFailure) {
  struct Case {
    const char* name;
    std::function<void(fakes::CameraEvents&)> breakIt, mend;
    const char* logged;
  };
  const Case cases[] = {
      {"token answered 202", [](auto& e) { e.SetTokenStatus(202); }, [](auto& e) { e.SetTokenStatus(200); },
       "session token request failed with status: 202"},
      {"token refused", [](auto& e) { e.SetTokenStatus(500); }, [](auto& e) { e.SetTokenStatus(200); },
       "error getting axis-cgi session token: 500"},
      {"filter refused", [](auto& e) { e.SetConfigError(400, "bad filter"); }, [](auto& e) { e.SetConfigError(0, ""); },
       "configuration error: 400 - bad filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Counts are taken per case because the camera double is shared by the whole loop.
    const size_t before = events_.IssuedTokens().size();
    const size_t subs = events_.Subscriptions().size();
    c.breakIt(events_);
    auto s = Stream();
    ASSERT_TRUE(s->Start());
    // At least two attempts fail, then the stream gets through on its own.
    for (int i = 0; i < 500 && events_.IssuedTokens().size() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    // The double counts a token request even when it is answered with an error status, so this
    // number follows attempts, not successes.
    ASSERT_GE(events_.IssuedTokens().size(), before + 2);
    c.mend(events_);
    size_t reached = 0;
    for (int i = 0; i < 500 && reached == 0; ++i) {
      // Push returns how many connections it reached, which is 0 until the stream has subscribed
      // again. 500 tries with 10 ms pauses allow about 5 seconds.
      reached = events_.Push(fakes::CameraEvents::Notification("t", {}, {}));
      if (reached == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reached, 1u);
    EXPECT_GT(events_.Subscriptions().size(), subs);
    // Ends this case's stream before the next one starts; one left connected would also be reached
    // by the next case's Push.
    s->Stop();
    EXPECT_THAT(logs.Text(), HasSubstr(c.logged));
  }
}

TEST_F(EventStreamTest, ReconnectsAfterADropAndStopsForGood) {
  auto s = Stream();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  events_.Drop();
  ASSERT_TRUE(events_.WaitForSubscriptions(2, 10s));
  // A token is not reused: the second connection fetched its own.
  EXPECT_EQ(events_.IssuedTokens().size(), 2u);
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {{"k", "v"}})), 1u);
  ASSERT_TRUE(seen_.WaitFor(1));

  s->Stop();
  std::this_thread::sleep_for(200ms);  // ten reconnect intervals
  // Still two: Stop cancelled the context, and both Attempt and Retry return at once when it is
  // done.
  EXPECT_EQ(events_.Subscriptions().size(), 2u);
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {})), 0u);
}

// A camera that hangs mid-message with its socket open is found by its silence:
// no message and no pong for the stall time-out, whether nothing more comes or
// a byte now and then (each well within the time-out), and the stream starts
// over on a new connection.
TEST_F(EventStreamTest, AStalledConnectionIsDroppedAndReplaced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds trickle;
  };
  // In the second case bytes keep arriving, but an unfinished frame is neither a message nor a
  // pong. It does not move the read deadline, so the outcome must be the same as with silence.
  const Case cases[] = {{"nothing after the frame's first bytes", 0ms}, {"a byte every 200 ms", 200ms}};
  constexpr auto kStall = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const size_t subs = events_.Subscriptions().size();
    auto s = Stream("", kStall);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(events_.WaitForSubscriptions(subs + 1, 10s));
    const size_t hung = events_.Hung();
    const auto from = std::chrono::steady_clock::now();
    events_.Hang(c.trickle);
    ASSERT_TRUE(events_.WaitForSubscriptions(subs + 2, 10s));
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_EQ(events_.Hung(), hung + 1);
    // The deadline runs from the last sign of life, which can lie before the measurement began, so
    // the time may come out somewhat under a full stall. The upper bound covers the time-out, the
    // 20 ms pause and the new handshake.
    EXPECT_GE(took, kStall / 2);
    EXPECT_LT(took, 3 * kStall);
    // Shows that the read deadline ended the connection, not a close from the camera's side.
    EXPECT_THAT(logs.Text(), HasSubstr("i/o timeout"));
    // The new connection works.
    size_t reached = 0;
    for (int i = 0; i < 500 && reached == 0; ++i) {
      reached = events_.Push(fakes::CameraEvents::Notification("t", {}, {}));
      if (reached == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reached, 1u);
    s->Stop();
  }
}

// A camera with nothing to tell answers the pings, and its connection stays.
TEST_F(EventStreamTest, AQuietCameraThatAnswersPingsKeepsItsConnection) {
  // With a stall of 300 ms the quiet period is 100 ms, so the connection lives through the sleep
  // below on pongs alone.
  auto s = Stream("", 300ms);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  std::this_thread::sleep_for(1500ms);  // five stall time-outs
  EXPECT_EQ(events_.Connections(), 1u);
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {})), 1u);
  ASSERT_TRUE(seen_.WaitFor(1));
}

// Pings are for a quiet camera only: while events keep coming (each well within
// the quiet period) none goes out, however long that lasts; once they stop, the
// stream pings and the camera's pongs keep the connection.
TEST_F(EventStreamTest, OnlyAQuietConnectionIsPinged) {
  constexpr auto kStall = 3s;  // a ping after a third of it without a message
  auto s = Stream("", kStall);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  // Two quiet periods of talk, each event taken before the next is sent.
  const auto until = std::chrono::steady_clock::now() + 2 * kStall / 3 + 200ms;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {})), 1u);
    // WaitFor counts from the start of the test, so the running total is passed, not 1.
    ASSERT_TRUE(seen_.WaitFor(++sent));
  }
  // The ping timer does wake during the talk, but finds a recent message and sets itself again. If
  // it wakes at 1.0 s and the last message came at 0.99 s, the next look is at 1.99 s and no ping
  // is written.
  EXPECT_EQ(events_.Pings(), 0u);
  // Then silence.
  ASSERT_TRUE(events_.WaitForPings(2, 20s));
  EXPECT_EQ(events_.Connections(), 1u);
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {})), 1u);
  EXPECT_TRUE(seen_.WaitFor(sent + 1));
  s->Stop();
}

TEST_F(EventStreamTest, AnOversizedMessageEndsOnlyThatConnection) {
  auto s = Stream();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  // 16 MiB of payload against the 1 MiB of MaxEventMessageBytes, which the default dialer sets as
  // the connection's read limit.
  std::string huge = fakes::CameraEvents::Notification("t", {}, {{"blob", std::string(16 << 20, 'x')}});
  events_.Push(huge);
  ASSERT_TRUE(events_.WaitForSubscriptions(2, 10s));
  EXPECT_EQ(events_.Push(fakes::CameraEvents::Notification("t", {}, {})), 1u);
  ASSERT_TRUE(seen_.WaitFor(1));
  // The one notification is the small one sent on the second connection; the oversized one did not
  // reach the handler.
  EXPECT_EQ(seen_.All().size(), 1u);
}

TEST_F(EventStreamTest, StartRefusesASecondStartAndAMissingHandler) {
  // No handler is set here. Start checks for it before marking the stream as running, so this
  // refusal starts no attempt.
  auto bare = NewEventStream(Context::Background(), {WithDeviceRequester(req_)});
  auto r = bare->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no event handler set");
  auto s = Stream();
  ASSERT_TRUE(s->Start());
  r = s->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "event stream is already running");
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  // Longer than two reconnect intervals, so an attempt wrongly begun by the second Start would
  // have had time to subscribe.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.Subscriptions().size(), 1u);
}

// A dialer whose failure names the address it was given, as a transport error may.
class LeakyDialer : public WSDialer {
 public:
  // The address passed in ends with the session token, so this error carries it back to Connect,
  // which has to redact it before the text is logged.
  Result<std::unique_ptr<WSConnection>> Dial(const Context&, const std::string& url) override {
    return errors::Fail(Error::New("dial " + url + ": refused"));
  }
};

TEST_F(EventStreamTest, TheSessionTokenNeverReachesALogLine) {
  LogCapture logs;
  auto s = NewEventStream(Context::Background(), {WithDeviceRequester(req_), WithReconnectInterval(20ms)},
                          Runner{.dialer = std::make_shared<LeakyDialer>()});
  s->SetEventHandler([](const EventNotification&) {});
  ASSERT_TRUE(s->Start());
  // The token is fetched before the dial, so a second token means the first attempt has failed and
  // the stream has gone round again.
  for (int i = 0; i < 500 && events_.IssuedTokens().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  s->Stop();
  auto tokens = events_.IssuedTokens();
  ASSERT_GE(tokens.size(), 2u);
  const std::string text = logs.Text();
  // Proves that the dialer's message was logged with its address, so the missing token below is
  // due to redaction and not to a missing line.
  EXPECT_THAT(text, HasSubstr("websocket dial error: dial ws://127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("connecting to WebSocket"));
  for (const auto& t : tokens) EXPECT_THAT(text, Not(HasSubstr(t)));
}

TEST(ExtractIPAddressFromEvent, TakesTheAddressOfAnAddressEventOnly) {
  struct Case {
    const char* name;
    std::string topic;
    std::map<std::string, std::string> data;
    std::string want, err;
  };
  const Case cases[] = {
      {"address", NetworkAddressAddedTopic, {{"address", "192.168.0.7"}}, "192.168.0.7", ""},
      {"no address", NetworkAddressAddedTopic, {{"interface", "eth0"}}, "", "address field missing in event data"},
      {"other topic", "tns1:Device/Other", {{"address", "1.2.3.4"}}, "", "not a network address event, topic: tns1:Device/Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventNotification n;
    n.Topic = c.topic;
    n.Message.Data = c.data;
    auto got = ExtractIPAddressFromEvent(&n);
    // An empty err marks a case that must succeed; otherwise the error text has to match in full.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
  // A null notification gives an error instead of being dereferenced.
  EXPECT_EQ(ExtractIPAddressFromEvent(nullptr).error().What(), "notification is nil");
}

TEST(ParseEventResponse, DecodesOnlyWellTypedMessages) {
  auto full = ParseEventResponse(
      R"({"method":"events:notify","params":{"notification":{"timestamp":5,"topic":"t","message":{"source":{"a":"b"},"key":{"k":null},"data":{"x":"y"}}}}})");
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ(full->Method, "events:notify");
  EXPECT_EQ(full->Notification.Timestamp, 5);
  EXPECT_EQ(full->Notification.Topic, "t");
  EXPECT_EQ(full->Notification.Message.Source, (std::map<std::string, std::string>{{"a", "b"}}));
  // A null value inside a string map keeps its key and decodes as an empty string; it is neither
  // dropped nor an error.
  EXPECT_EQ(full->Notification.Message.Key, (std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(full->Notification.Message.Data, (std::map<std::string, std::string>{{"x", "y"}}));
  struct Case {
    const char* text;
    const char* err;  // null: decodes
  };
  // A missing or null member, or null as the whole message, decodes to empty fields. The timestamp
  // 18446744073709551615 is an integer but exceeds the int64 maximum of 9223372036854775807, so it
  // fails just as 1.5 does. Empty input is not JSON at all and gets the parser's fixed text.
  const Case cases[] = {
      {R"({"method":"events:notify"})", nullptr},
      {R"({"method":"events:notify","params":null})", nullptr},
      {"null", nullptr},
      {R"({"method":"events:notify","params":{"notification":{"message":{"data":{"x":1}}}}})",
       "json: cannot unmarshal number into Go struct field EventResponse.params.notification.message.data of type "
       "string"},
      {R"({"method":"events:notify","params":{"notification":{"timestamp":1.5}}})",
       "json: cannot unmarshal number into Go struct field EventResponse.params.notification.timestamp of type int64"},
      {R"({"method":"events:notify","params":{"notification":{"timestamp":18446744073709551615}}})",
       "json: cannot unmarshal number into Go struct field EventResponse.params.notification.timestamp of type int64"},
      {R"({"method":5})", "json: cannot unmarshal number into Go struct field EventResponse.method of type string"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type axis.EventResponse"},
      {R"({"method":"events:notify","params":{"notification":{"message":[]}}})",
       "json: cannot unmarshal array into Go struct field EventResponse.params.notification.message of type "
       "axis.EventMessage"},
      {R"({"params":{"notification":"x"}})",
       "json: cannot unmarshal string into Go struct field EventResponse.params.notification of type "
       "axis.EventNotification"},
      {"", "invalid character in event message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseEventResponse(c.text);
    if (!c.err) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      // The whole text is compared, including the dotted path to the member, so renaming a
      // FieldReader level in ParseEventResponse breaks these cases.
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

}  // namespace
}  // namespace vexo::axis
