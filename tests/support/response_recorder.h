// An http::ResponseWriter that keeps what a handler wrote, for handler tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::support {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    statuses.push_back(s);
    if (status == 0) status = s;
  }
  errors::Result<size_t> Write(std::string_view data) override {
    if (fail_write) return errors::Fail(fail_write);
    if (status == 0) status = 200;
    body.append(data);
    return data.size();
  }

  http::Header header;
  int status = 0;             // the first status written (200 once a body is written without one)
  std::vector<int> statuses;  // every WriteHeader call, in order
  std::string body;
  errors::Error fail_write;   // when set, every Write fails with it
};

}  // namespace vexo::support
