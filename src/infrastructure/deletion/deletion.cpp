#include "src/infrastructure/deletion/deletion.h"

namespace vexo::deletion {

Result<void> Deletion::FactoryDefault(const Context& ctx) {
  auto reply = req_->Request(ctx, "GET", req_->URL({"axis-cgi/factorydefault.cgi"}), std::nullopt, {});
  if (reply.Err) return errors::Fail(reply.Err);
  return errors::Ok();
}

}  // namespace vexo::deletion
