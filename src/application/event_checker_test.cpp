// The cloud event checker against the cloud double's device events and the
// camera double's factory-default API.
#include "src/application/event_checker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/fakes/events/registry_events.h"
#include "tests/support/rigs/camera_requester.h"
#include "tests/support/rigs/subject_keys.h"

namespace vexo::application {
namespace {

using namespace std::chrono_literals;

// Claims with a fixed device ID. The checker calls only GetLocal, so the other overrides just fill
// in the interface.
class FixedClaims : public claims::Gatherer {
 public:
  explicit FixedClaims(std::string id) : id_(std::move(id)) {}
  Result<void> DeleteLocal() override { return errors::Ok(); }
  Result<claims::Claims> Fetch(const Context&, const std::string&, const std::string&) override {
    return errors::Fail(Error::New("not here"));
  }
  Result<claims::Claims> GetLocal() override {
    // An empty ID plays the unclaimed device: the pass ends at the claims and FetchLatestEvent is
    // not reached.
    if (id_.empty()) return errors::Fail(Error::New("device not claimed"));
    claims::Claims c;
    c.ID = id_;
    return c;
  }
  std::string Path() override { return ""; }
  Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }

 private:
  std::string id_;
};

// Holds a camera double, a cloud double and the list of resets, built afresh for each TEST_F. The
// camera handler and the test body both touch resets_, so each access takes mu_.
class EventCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    ASSERT_TRUE(cloud_.Start());
    camera_ = rigs::CameraRequester(cam_.URL());
    // The reset notes how many acknowledgements the registry had confirmed by then.
    cam_.On(
        "GET", "axis-cgi/factorydefault.cgi",
        [this](http::ResponseWriter& w, http::Request&) {
          std::lock_guard l(mu_);
          resets_.push_back(registry_.Acknowledged().size());
          w.WriteHeader(200);
        },
        fakes::CameraDouble::Access::Open);
  }
  // Gives back a checker that is already polling every 20 ms. The auth argument can be null
  // because the checker stores it without using it.
  std::shared_ptr<EventChecker> Start(const std::string& deviceID) {
    EventCheckerOptions o;
    o.FrequencyRate = 20ms;
    o.RegistryURL = cloud_.URL();
    // Certificate checks stay on in the tests too, so the client has to be given the double's own
    // CA.
    o.Transport.tls.ca_file = cloud_.CAFile();
    auto c = EventsCheck(Context::Background(), std::make_shared<FixedClaims>(deviceID), nullptr, camera_,
                         std::make_shared<rigs::SubjectKeys>(), o);
    return *c;
  }
  // The registry settings for the given cloud double, and a checker on them
  // whose requests the test makes itself.
  static EventCheckerOptions OptionsFor(fakes::CloudDouble& cloud) {
    EventCheckerOptions o;
    o.RegistryURL = cloud.URL();
    o.Transport.tls.ca_file = cloud.CAFile();
    return o;
  }
  // Run is not called here, so no loop competes with the test: each request happens on the test's
  // thread, with the device ID passed in the call and not taken from the claims.
  std::unique_ptr<EventChecker> Checker(const EventCheckerOptions& o) {
    return std::make_unique<EventChecker>(std::make_shared<FixedClaims>("dev-1"), nullptr, camera_,
                                          std::make_shared<rigs::SubjectKeys>(), o);
  }
  // The latest event as "uuid action", or its error.
  static std::string Latest(const Result<std::pair<std::string, std::string>>& got) {
    // No event shows as a single space, from two empty strings around the separator; the tables
    // below expect " " for it.
    return got ? got->first + " " + got->second : got.error().What();
  }
  std::vector<size_t> Resets() {
    // Returns a copy made under the lock, so the caller can go through it while the handler may
    // still append.
    std::lock_guard l(mu_);
    return resets_;
  }

  fakes::CameraDouble cam_;
  fakes::CloudDouble cloud_;
  fakes::RegistryEvents registry_{cloud_};
  std::shared_ptr<requester::Requester> camera_;
  std::mutex mu_;
  std::vector<size_t> resets_;
};

// Runs a polling checker against one event per case. The count of resets is exact while
// ackRequests is a lower bound, since a refused acknowledgement is tried again on later polls:
// "ev-2" must show at least two DELETEs and no reset. The last two cases have known actions but
// IDs that IsPathSegment refuses, so neither a DELETE nor a reset may follow.
TEST_F(EventCheckerTest, ActsOnEachActionAsTheRegistryConfirms) {
  struct Case {
    const char* name;
    std::string uuid, action;
    int ackStatus;
    std::vector<std::string> acked;  // acknowledged with 200
    size_t ackRequests;              // at least
    size_t resets;
  };
  const Case cases[] = {
      {"factory default", "ev-1", "REMOVE_FACTORYDEFAULT", 200, {"ev-1"}, 1, 1},
      {"factory default, ack refused", "ev-2", "REMOVE_FACTORYDEFAULT", 500, {}, 2, 0},
      {"remove organization", "ev-3", "REMOVE_ORGANIZATION", 200, {"ev-3"}, 1, 0},
      {"other action", "ev-4", "SOMETHING_ELSE", 200, {}, 0, 0},
      {"id that climbs out of the path", "../x", "REMOVE_FACTORYDEFAULT", 200, {}, 0, 0},
      {"id with a slash", "a/b", "REMOVE_ORGANIZATION", 200, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::CloudDouble cloud;
    ASSERT_TRUE(cloud.Start());
    {
      // The list belongs to the fixture and outlives a case, so resets of the case before must not
      // be counted in this one.
      std::lock_guard l(mu_);
      resets_.clear();
    }
    fakes::RegistryEvents reg(cloud);
    // A fresh registry per case; the reset handler reads the case's own.
    cam_.On(
        "GET", "axis-cgi/factorydefault.cgi",
        [this, &reg](http::ResponseWriter& w, http::Request&) {
          std::lock_guard l(mu_);
          resets_.push_back(reg.Acknowledged().size());
          w.WriteHeader(200);
        },
        fakes::CameraDouble::Access::Open);
    reg.SetEvent("dev-1", c.uuid, c.action);
    reg.SetAckStatus(c.ackStatus);
    EventCheckerOptions o;
    o.FrequencyRate = 20ms;
    o.RegistryURL = cloud.URL();
    o.Transport.tls.ca_file = cloud.CAFile();
    // Declared after reg and cloud, so it is destroyed before them even when an assertion leaves
    // the loop body early.
    auto checker = *EventsCheck(Context::Background(), std::make_shared<FixedClaims>("dev-1"), nullptr, camera_,
                                std::make_shared<rigs::SubjectKeys>(), o);
    // Enough polls for the event to be handled more than once if it stays.
    ASSERT_TRUE(reg.WaitForRequests(8, 10s));
    // Stop waits for a running pass, so the requests and resets read below no longer change.
    checker->Stop();
    auto seen = reg.Requests();
    size_t acks = 0;
    for (const auto& r : seen) {
      // The token is made for the device ID on both kinds of request, also on the DELETE, whose
      // path names only the event.
      EXPECT_EQ(r.authorization, "Bearer token-for-dev-1");
      EXPECT_THAT(r.target, ::testing::Not(::testing::HasSubstr("..")));
      if (r.method == "DELETE") {
        ++acks;
        EXPECT_EQ(r.target, "/v2/device/event/acknowledge/" + c.uuid);
      } else {
        EXPECT_EQ(r.target, "/v2/device/event/latest/dev-1");
      }
    }
    // Whatever the registry's router makes of it, nothing with ".." was sent.
    for (const auto& r : cloud.Log().All()) {
      EXPECT_THAT(r.path, ::testing::Not(::testing::HasSubstr("..")));
      // This goes through the log of the whole cloud double, so it also catches a DELETE that did
      // not reach the event routes.
      if (c.ackRequests == 0) { EXPECT_NE(r.method, "DELETE"); }
    }
    EXPECT_GE(acks, c.ackRequests);
    // A lower bound of zero proves nothing, so these cases need the exact check as well.
    if (c.ackRequests == 0) { EXPECT_EQ(acks, 0u); }
    EXPECT_EQ(reg.Acknowledged(), c.acked);
    auto resets = Resets();
    ASSERT_EQ(resets.size(), c.resets);
    // Reset only after the registry confirmed the acknowledgement.
    for (size_t r : resets) EXPECT_EQ(r, 1u);
  }
}

// The empty ID fails in GetLocal, the other three at the path check in FetchLatestEvent. Both come
// before the token and the request, hence the empty log.
TEST_F(EventCheckerTest, AnUnusableDeviceIDAsksTheRegistryNothing) {
  for (const std::string id : {"", "..", ".", "a/b"}) {
    SCOPED_TRACE(id);
    auto checker = Start(id);
    // Time for about seven polls at 20 ms, so the silence is not just a first poll that has yet to
    // come.
    std::this_thread::sleep_for(150ms);
    checker->Stop();
    EXPECT_EQ(cloud_.Log().Size(), 0u);
  }
  // The counter-check: a usable ID on the same doubles does reach the registry. No event is set
  // for it, so the answer is 204, and the second request shows that polling goes on after one.
  auto checker = Start("dev-2");
  ASSERT_TRUE(registry_.WaitForRequests(2, 10s));
  checker->Stop();
  EXPECT_EQ(registry_.Requests()[0].status, 204);
  EXPECT_TRUE(Resets().empty());
}

// Pins the decoding through FetchLatestEvent: an unknown key is ignored, null or absent fields
// become empty strings, and a wrong type or an empty body is an error. The wording is compared in
// full, so a change to the type or field names given to the decoder shows up here.
TEST_F(EventCheckerTest, DecodesTheLatestEventAsARecordOfTexts) {
  struct Case {
    const char* body;
    std::string want;  // "uuid action", or the error
  };
  const Case cases[] = {
      {R"({"uuid":"ev-1","action":"REMOVE_ORGANIZATION","extra":[1]})", "ev-1 REMOVE_ORGANIZATION"},
      {R"({"uuid":null})", " "},
      {R"({"uuid":"ev-1","action":7})",
       "[FetchLatestEvent] failed to unmarshal action json: cannot unmarshal number into Go struct field "
       "EventAction.action of type string"},
      {R"(["ev-1"])",
       "[FetchLatestEvent] failed to unmarshal action json: cannot unmarshal array into Go value of type "
       "application.EventAction"},
      {"", "[FetchLatestEvent] failed to unmarshal action EOF"},
  };
  fakes::CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  // The handler reads this variable by reference. Each case sets it before its request and waits
  // for the result, so one route serves all the bodies.
  const char* body = "";
  cloud.On("GET", "/v2/device/event/latest/{device}", [&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(body);
  });
  auto checker = Checker(OptionsFor(cloud));
  for (const Case& c : cases) {
    body = c.body;
    EXPECT_EQ(Latest(checker->FetchLatestEvent("dev-1")), c.want) << c.body;
  }
}

// Sends the same status to both requests, which differ only on 204: the fetch takes it as no
// event, the acknowledgement refuses it. The 201 case shows that accept is an exact list and not
// the whole 2xx range.
TEST_F(EventCheckerTest, EachRegistryRequestNamesTheStatusesItTakes) {
  struct Case {
    int status;
    std::string latest;  // "uuid action", or the error
    std::string ack;     // "ok", or the error
  };
  const Case cases[] = {
      {200, "ev-1 REMOVE_ORGANIZATION", "ok"},
      {204, " ", "[AcknowledgeEvent] failed to acknowledge event received status code 204"},
      {201, "[FetchLatestEvent]failed to fetch the latest event status code(201)",
       "[AcknowledgeEvent] failed to acknowledge event received status code 201"},
      {500, "[FetchLatestEvent]failed to fetch the latest event status code(500)",
       "[AcknowledgeEvent] failed to acknowledge event received status code 500"},
  };
  fakes::CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  // Atomic because the test changes it between requests while the double's handler reads it.
  std::atomic<int> status{200};
  auto answer = [&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    // Only a 200 carries a body. The DELETE gets it too, but AcknowledgeEvent looks at the status
    // alone.
    if (status == 200) (void)w.Write(R"({"uuid":"ev-1","action":"REMOVE_ORGANIZATION"})");
  };
  cloud.On("GET", "/v2/device/event/latest/{device}", answer);
  cloud.On("DELETE", "/v2/device/event/acknowledge/{event}", answer);
  auto checker = Checker(OptionsFor(cloud));
  for (const Case& c : cases) {
    status = c.status;
    EXPECT_EQ(Latest(checker->FetchLatestEvent("dev-1")), c.latest) << c.status;
    auto ack = checker->AcknowledgeEvent("ev-1", "dev-1");
    EXPECT_EQ(ack ? "ok" : ack.error().What(), c.ack) << c.status;
  }
  // Nothing answers: the transport's failure under each request's own words.
  EventCheckerOptions gone = OptionsFor(cloud);
  gone.RegistryURL = "https://127.0.0.1:1";
  auto unreachable = Checker(gone);
  // Only the start is compared, as the rest is the transport's own account of the failure.
  EXPECT_THAT(Latest(unreachable->FetchLatestEvent("dev-1")),
              ::testing::StartsWith("[FetchLatestEvent]failed to perform request: Get "));
  auto ack = unreachable->AcknowledgeEvent("ev-1", "dev-1");
  ASSERT_FALSE(ack);
  EXPECT_THAT(ack.error().What(),
              ::testing::StartsWith("[AcknowledgeEvent] failed to perform http request: Delete "));
}

TEST_F(EventCheckerTest, AHungRegistryRequestDoesNotStopThePolling) {
  // The registry holds the first latest-event request far beyond the bound: until
  // the test has seen the polls that follow it.
  std::atomic<int> calls{0};
  // These are declared before slow and so destroyed after it, which keeps what the handler refers
  // to alive for as long as the double exists.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  fakes::CloudDouble slow;
  ASSERT_TRUE(slow.Start());
  slow.On("GET", "/v2/device/event/latest/{device}", [&](http::ResponseWriter& w, http::Request&) {
    // Only the first call is held; later ones answer 204 at once. The 30 s limit on the wait is a
    // fallback in case the test never releases it.
    if (calls++ == 0) {
      std::unique_lock l(mu);
      cv.wait_for(l, 30s, [&] { return released; });
    }
    w.WriteHeader(204);
  });
  const auto release = [&] {
    // The flag changes under the mutex the handler waits with, so the wake-up cannot fall between
    // its check and its wait.
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  };
  EventCheckerOptions o;
  o.FrequencyRate = 20ms;
  // Far below the 30 s hold. The first request should fail after 200 ms, and the next poll follows
  // one period of 20 ms later.
  o.RequestTimeout = 200ms;
  o.RegistryURL = slow.URL();
  o.Transport.tls.ca_file = slow.CAFile();
  auto checker = *EventsCheck(Context::Background(), std::make_shared<FixedClaims>("dev-1"), nullptr, camera_,
                              std::make_shared<rigs::SubjectKeys>(), o);
  // Waits at most 200 times 10 ms, about 2 s. Three calls are the held one and two after it; if
  // the hung request blocked the loop, the count would stay at 1.
  for (int i = 0; i < 200 && calls < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls.load(), 3);
  // Frees the held handler, so that it does not sit out its 30 s while the test shuts down.
  release();
  checker->Stop();
}

}  // namespace
}  // namespace vexo::application
