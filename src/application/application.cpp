#include "src/application/application.h"

namespace vexo::application {

errors::Result<std::unique_ptr<Application>> Application::New() {
  std::unique_ptr<Application> app(new Application());
  app->defaultConfig_ = DefaultRecordingConfig{
      .resolution = "1920x1080",
      .fps = 10,
      .codec = "h264",
      .targetBitRate = 2000,
      .maxBitRate = 5000,
      .compression = 30,
      .zipStreamStrength = "off",
      .recordingSplit = 10,
      .index = 0,
  };
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  app->ctx_ = std::move(ctx);
  app->cancelFunc_ = std::move(cancel);
  return app;
}

errors::Result<void> Application::Run() { return errors::Fail(errors::Error::New("start-up is not built yet")); }

errors::Result<void> Application::Shutdown() {
  if (cancelFunc_) cancelFunc_();
  return {};
}

}  // namespace vexo::application
