/*
 * Builds errors as shared nodes and answers questions about them by walking the graph they form.
 * Each lookup tries the error itself, then its cause, then its joined members in order, and stops
 * at the first match. A node is filled in before its handle is given out and is not changed
 * afterwards, so copies of a handle can share it.
 */
#include "lib/platform/errors/error.h"

namespace vexo::errors {

namespace {
// What returns a reference, so a nil error needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& EmptyMembers() {
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // A nil cause leaves this pointer null, and the result then behaves like one from New.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> members) {
  std::vector<Error> kept;
  for (auto& m : members) {
    if (m) kept.push_back(std::move(m));
  }
  // Checked after filtering, so a list of nothing but nil errors still counts as success.
  if (kept.empty()) return {};
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) n->text += '\n';
    n->text += kept[i].What();
  }
  n->members = std::move(kept);
  return Error(std::move(n));
}

const std::string& Error::What() const { return node_ ? node_->text : EmptyText(); }

Error Error::Unwrap() const {
  if (!node_ || !node_->cause) return {};
  // The cast only satisfies the constructor; nothing writes through the handle.
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

const std::vector<Error>& Error::Members() const { return node_ ? node_->members : EmptyMembers(); }

bool Error::Is(const Error& target) const {
  // Nil matches nil only.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  if (node_->cause && Unwrap().Is(target)) return true;
  for (const auto& m : node_->members) {
    if (m.Is(target)) return true;
  }
  return false;
}

bool Error::Contains(std::string_view fragment) const {
  return node_ && node_->text.find(fragment) != std::string::npos;
}

const void* Error::FindPayload(std::type_index t) const {
  if (!node_) return nullptr;
  // The stored pointer has lost its type, so this comparison is what makes the cast in As valid.
  if (node_->payload && node_->payload_type == t) return node_->payload.get();
  if (node_->cause) {
    if (const void* p = Unwrap().FindPayload(t)) return p;
  }
  for (const auto& m : node_->members) {
    if (const void* p = m.FindPayload(t)) return p;
  }
  return nullptr;
}

int Error::HttpStatus() const {
  if (!node_) return 0;
  if (node_->http_status) return node_->http_status;
  if (node_->cause) {
    if (int s = Unwrap().HttpStatus()) return s;
  }
  for (const auto& m : node_->members) {
    if (int s = m.HttpStatus()) return s;
  }
  return 0;
}

Error Error::WithHttpStatus(int status) const {
  // Copies the node, so other holders of this error see no change. The copy has its own identity:
  // Is does not match it with the original.
  auto n = std::make_shared<Node>(node_ ? *node_ : Node{});
  n->http_status = status;
  return Error(std::move(n));
}

}  // namespace vexo::errors
