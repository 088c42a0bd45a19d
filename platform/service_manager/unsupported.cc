// The service manager of a system without Windows' service control manager: every operation fails with
// the reason, and no process is started by it.
#include "platform/service_manager/service_manager.h"

namespace quorvane::service_manager {
namespace {

std::unexpected<Error> NoManager() {
  return std::unexpected(Error{kErrorCallNotImplemented, "no Windows service control manager on this system"});
}

class NoServiceManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<Connection>> Connect() override { return NoManager(); }
  Result<std::unique_ptr<RegistryKey>> OpenServiceKey(std::string_view, KeyAccess) override { return NoManager(); }
  bool StartedByServiceManager() override { return false; }
  Status RunDispatcher(std::string_view, Handler&) override { return NoManager(); }
};

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() { return std::make_unique<NoServiceManager>(); }

}  // namespace quorvane::service_manager
