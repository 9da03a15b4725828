#include "src/application/application.h"
#include "src/cmd/cmd.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/status/manifest.h"
#include "src/logger/logger.h"

namespace vexo::cmd {

errors::Error ServerCmd() {
  if (errors::Error err = config::Load()) return err;

  logger::MustInit(config::Get().LogConfig);
  logger::RedirectStdLog();
  logger::Info("application starting", {logger::String("version", status::ReadVersion())});

  auto app = application::Application::New();
  if (!app) {
    (void)logger::Close();
    return app.error();
  }

  errors::Error err = (*app)->Run();
  (void)logger::Close();
  return err;
}

}  // namespace vexo::cmd
