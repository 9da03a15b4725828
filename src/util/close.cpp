/*
 * Writes the log line for both CloseOrLog overloads, whose header thus needs no logger include.
 */
#include "src/util/close.h"

#include "src/logger/logger.h"

namespace vexo::util {

void LogCloseFailure(std::string_view operation, const errors::Error& err) {
  logger::Error("error while closing resource", {logger::String("operation", operation), logger::Err(err)});
}

}  // namespace vexo::util
