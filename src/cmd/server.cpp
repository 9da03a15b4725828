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

  errors::Result<void> run = (*app)->Run();
  // The application goes first: its destructor ends and joins the tasks it
  // started (after a failed start-up they are still running) while the logger
  // they write to is still open.
  app->reset();
  (void)logger::Close();
  return errors::ErrOf(run);
}

}  // namespace vexo::cmd
