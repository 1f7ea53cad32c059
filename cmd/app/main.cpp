#include <string>

#include "internal/service_provider/service_provider.hpp"
#include "internal/webapp/webapp.hpp"
#include "platform/log/log.hpp"

int main(int argc, char** argv) {
  const auto serviceProvider = service_provider::Init(argc, argv);
  if (!serviceProvider) platform::log::Fatal(serviceProvider.error().Text());

  const auto app = webapp::Init(**serviceProvider);
  if (!app) platform::log::Fatal(app.error().Text());

  const std::string address = ":" + (*serviceProvider)->GetEnvService().GetAppPort();
  if (const auto error = (*app)->Listen(address)) platform::log::Fatal(error.Text());
}
