/*
 * Serves the application list, control and upload routes from state guarded by one mutex. Test
 * setters script that state; control calls and successful uploads edit the same app list the
 * listing is built from, so a later listing shows their effect. Control calls and uploads first
 * pass a gate that Hold() closes and Release() opens, and only then take the lock to touch the
 * state. Each handler copies its answer and unlocks before writing it. The route handlers capture
 * this object, so it must outlive their use by the camera.
 */
#include "tests/fakes/camera_apps.h"

#include <algorithm>
#include <chrono>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

// The value of one parameter of a header ("boundary", "name", "filename").
std::string Param(std::string_view header, std::string_view key) {
  // A hit counts only at the start or after a space or semicolon. With the key "name", the hit
  // inside "filename=" follows an 'e' and is skipped, so the search goes on to the real "name=".
  std::string needle = std::string(key) + "=";
  size_t at = 0;
  while ((at = header.find(needle, at)) != std::string_view::npos) {
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += needle.size();
  }
  if (at == std::string_view::npos) return "";
  std::string_view v = header.substr(at + needle.size());
  // A quoted value runs to the next unescaped quote, and a backslash makes the next character
  // literal: "a\"b" yields a"b. Without a closing quote the rest of the header is taken.
  if (!v.empty() && v[0] == '"') {
    std::string out;
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v.substr(0, v.find(';')));
}

}  // namespace

CameraApps::CameraApps(CameraDouble& camera, CameraDouble::Access access) {
  camera.On("GET", "axis-cgi/applications/list.cgi",
            [this](http::ResponseWriter& w, http::Request& r) { ServeList(w, r); }, access);
  camera.On("GET", "axis-cgi/applications/control.cgi",
            [this](http::ResponseWriter& w, http::Request& r) { ServeControl(w, r); }, access);
  // Both methods reach the same handler, which stores the method in the upload record so a test
  // can check it.
  for (const char* method : {"GET", "POST"}) {
    camera.On(method, "axis-cgi/admin/applications/upload.cgi",
              [this](http::ResponseWriter& w, http::Request& r) { ServeUpload(w, r); }, access);
  }
}

void CameraApps::SetApps(std::vector<Listed> apps) {
  std::lock_guard lk(mu_);
  apps_ = std::move(apps);
}

std::vector<CameraApps::Listed> CameraApps::Apps() const {
  std::lock_guard lk(mu_);
  return apps_;
}

void CameraApps::SetListAnswer(std::optional<Answer> answer) {
  std::lock_guard lk(mu_);
  list_answer_ = std::move(answer);
}

void CameraApps::SetControlStatus(int status) {
  std::lock_guard lk(mu_);
  control_status_ = status;
}

void CameraApps::SetUploadAnswer(Answer answer) {
  std::lock_guard lk(mu_);
  upload_answer_ = std::move(answer);
}

void CameraApps::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void CameraApps::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void CameraApps::InstallOnUpload(const std::string& filename, Listed app) {
  std::lock_guard lk(mu_);
  installs_[filename] = std::move(app);
}

std::vector<CameraApps::Upload> CameraApps::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

bool CameraApps::WaitForHeld(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The count only rises, so n includes requests that have since been released.
  return cv_.wait_for(lk, limit, [&] { return held_count_ >= n; });
}

void CameraApps::WaitWhileHeld(const http::Request& req) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lk(mu_);
  // Only requests that arrive while the gate is closed are counted. The wake-up is for
  // WaitForHeld(), which shares this condition variable.
  if (held_) {
    ++held_count_;
    cv_.notify_all();
  }
  // The wait is cut into 20 ms slices because a departing client does not signal the condition
  // variable; its context has to be polled.
  while (held_ && !req.ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void CameraApps::ServeList(http::ResponseWriter& w, http::Request&) {
  std::unique_lock lk(mu_);
  if (list_answer_) {
    Answer a = *list_answer_;
    lk.unlock();
    WriteAnswer(w, a);
    return;
  }
  std::string xml = "<reply result=\"ok\">";
  for (const auto& a : apps_) {
    xml += "<application Name=\"" + XMLEscape(a.Name) + "\" NiceName=\"" + XMLEscape(a.NiceName) + "\" Vendor=\"" +
           XMLEscape(a.Vendor) + "\" Version=\"" + XMLEscape(a.Version) + "\" ApplicationID=\"\" License=\"None\" Status=\"" +
           XMLEscape(a.Status) + "\" ConfigurationPage=\"local/" + XMLEscape(a.Name) + "/index.html\"/>";
  }
  xml += "</reply>";
  lk.unlock();
  WriteAnswer(w, Answer::Xml(xml));
}

void CameraApps::ServeControl(http::ResponseWriter& w, http::Request& req) {
  // Must come before the lock below: the wait locks the same non-recursive mutex.
  WaitWhileHeld(req);
  http::Values q = req.url.Query();
  std::string action = q.Get("action");
  std::string name = q.Get("package");
  std::unique_lock lk(mu_);
  int status = control_status_;
  // With another status the list stays as it was. An unknown package changes nothing either, but
  // still gets the scripted status.
  if (status == 200) {
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const Listed& a) { return a.Name == name; });
    if (it != apps_.end()) {
      if (action == "start") it->Status = "Running";
      if (action == "stop") it->Status = "Stopped";
      // Erasing invalidates the iterator, so nothing may use it after this.
      if (action == "remove") apps_.erase(it);
    }
  }
  lk.unlock();
  WriteAnswer(w, Answer::Text(status == 200 ? "OK" : "Error: 4", status));
}

void CameraApps::ServeUpload(http::ResponseWriter& w, http::Request& req) {
  Upload up;
  up.method = req.method;
  std::string boundary = Param(req.header.Get("Content-Type"), "boundary");
  std::string_view body = req.body;
  std::string open = "--" + boundary + "\r\n";
  // The body must begin with the opening boundary. If parsing stops anywhere, the upload is still
  // recorded, with complete left false.
  if (!boundary.empty() && body.substr(0, open.size()) == open) {
    size_t head_end = body.find("\r\n\r\n", open.size());
    if (head_end != std::string_view::npos) {
      std::string_view head = body.substr(open.size(), head_end - open.size());
      size_t cd = head.find("Content-Disposition:");
      // If no line end follows, npos minus cd is still a huge length, which substr cuts to the
      // rest of the head.
      std::string_view disp = cd == std::string_view::npos ? std::string_view() : head.substr(cd, head.find("\r\n", cd) - cd);
      up.field = Param(disp, "name");
      up.filename = Param(disp, "filename");
      // The line break before the closing boundary belongs to the delimiter, so a part holding
      // "abc" has size 3, not 5.
      std::string close = "\r\n--" + boundary + "--";
      size_t data_start = head_end + 4;
      size_t end = body.find(close, data_start);
      if (end != std::string_view::npos) {
        up.complete = true;
        std::string_view data = body.substr(data_start, end - data_start);
        up.size = data.size();
        up.sha256 = SHA256Hex(data);
      }
    }
  }
  // The upload joins the record only after the gate, so Uploads() does not show it while it is
  // held.
  WaitWhileHeld(req);
  std::unique_lock lk(mu_);
  uploads_.push_back(up);
  Answer a = upload_answer_;
  auto install = installs_.find(up.filename);
  if (up.complete && a.status == 200 && a.body == "OK" && install != installs_.end()) {
    const Listed& app = install->second;
    // Removing the old entry first keeps one entry per name; the new one goes to the end of the
    // list.
    std::erase_if(apps_, [&](const Listed& x) { return x.Name == app.Name; });
    apps_.push_back(app);
  }
  lk.unlock();
  WriteAnswer(w, a);
}

}  // namespace vexo::fakes
