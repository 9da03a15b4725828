// The camera's application API for the camera double: the listing answers an XML
// "reply" built from a scriptable app list, the control calls start, stop and
// remove entries of that list, and uploads are parsed as the camera takes them
// (one multipart part), remembered by size and SHA-256 (not kept whole) and
// answered with a scriptable text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraApps {
 public:
  struct Listed {
    std::string Name;
    std::string NiceName;
    std::string Vendor;
    std::string Version;
    std::string Status;  // "Running", "Stopped"
  };
  struct Upload {
    std::string method;
    std::string field;     // the part's form field name
    std::string filename;  // the part's file name
    uint64_t size = 0;
    std::string sha256;    // hex
    bool complete = false;  // a closing boundary followed the part
  };

  // Mounts the list, control and upload routes (authenticated) on the double.
  explicit CameraApps(CameraDouble& camera, CameraDouble::Access access = CameraDouble::Access::Authenticated);

  void SetApps(std::vector<Listed> apps);
  std::vector<Listed> Apps() const;
  // Replaces the listing answer (another root element, an error status, ...).
  void SetListAnswer(std::optional<Answer> answer);
  // The status of control calls (200 by default; the body is "OK").
  void SetControlStatus(int status);
  // The answer to uploads; "OK" as text/plain by default.
  void SetUploadAnswer(Answer answer);
  // While held, control calls and uploads wait (at most 10 s) until Release or
  // until the client goes away.
  void Hold();
  void Release();
  // Waits (bounded) until n requests in all have been held.
  bool WaitForHeld(size_t n, std::chrono::milliseconds limit);

  std::vector<Upload> Uploads() const;
  // A complete upload of a file of this name that is answered "OK" installs the
  // app: it replaces any listed app of the same name.
  void InstallOnUpload(const std::string& filename, Listed app);

 private:
  void ServeList(http::ResponseWriter& w, http::Request& req);
  void ServeControl(http::ResponseWriter& w, http::Request& req);
  void ServeUpload(http::ResponseWriter& w, http::Request& req);
  void WaitWhileHeld(const http::Request& req);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Listed> apps_;
  std::optional<Answer> list_answer_;
  int control_status_ = 200;
  Answer upload_answer_ = Answer::Text("OK");
  bool held_ = false;
  size_t held_count_ = 0;
  std::vector<Upload> uploads_;
  std::map<std::string, Listed> installs_;  // upload file name -> app
};

}  // namespace vexo::fakes
