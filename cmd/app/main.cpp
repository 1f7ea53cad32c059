#include <sys/resource.h>

#include <string>

#include "internal/service_provider/service_provider.hpp"
#include "internal/webapp/webapp.hpp"
#include "platform/log/log.hpp"

namespace {

// Every connection holds a descriptor: the soft limit rises to what the
// system grants the process (raising the soft limit to the hard one cannot fail).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  const auto serviceProvider = service_provider::Init(argc, argv);
  if (!serviceProvider) platform::log::Fatal(serviceProvider.error().Text());

  const auto app = webapp::Init(**serviceProvider);
  if (!app) platform::log::Fatal(app.error().Text());

  const std::string address = ":" + (*serviceProvider)->GetEnvService().GetAppPort();
  if (const auto error = (*app)->Listen(address)) platform::log::Fatal(error.Text());
}
