#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/app/version.hpp"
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

// "-version" or "--version" among the options, which end at the first
// argument that is none or at "--"; every other option takes a value, after
// "=" or as the next argument. It is no flag of the set, so that the usage
// text stays as it is.
bool AsksForVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") return true;
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return false;
    if (arg.find('=') == std::string_view::npos) ++i;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForVersion(argc, argv)) {
    std::printf("velnorik %s (commit %s)\n", velnorik::kVersion, velnorik::kCommit);
    return 0;
  }

  RaiseDescriptorLimit();
  const auto serviceProvider = service_provider::Init(argc, argv);
  if (!serviceProvider) platform::log::Fatal(serviceProvider.error().Text());

  const auto app = webapp::Init(**serviceProvider);
  if (!app) platform::log::Fatal(app.error().Text());

  const std::string address = ":" + (*serviceProvider)->GetEnvService().GetAppPort();
  if (const auto error = (*app)->Serve(address)) platform::log::Fatal(error.Text());
  platform::log::Print("stopped: every request in flight was answered");
}
