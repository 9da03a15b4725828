/*
 * Turns one request through the shared requester into a plain result: reply.Err alone decides, and
 * nothing else of the reply is passed on.
 */
#include "src/infrastructure/deletion/deletion.h"

#include "lib/camlib/vapix/operations.h"

namespace vexo::deletion {

Result<void> Deletion::FactoryDefault(const Context& ctx) {
  auto reply = req_->Request(ctx, vapix::kFactoryDefault.Method, req_->URL({std::string(vapix::kFactoryDefault.Path)}),
                             std::nullopt, {});
  if (reply.Err) return errors::Fail(reply.Err);
  return errors::Ok();
}

}  // namespace vexo::deletion
