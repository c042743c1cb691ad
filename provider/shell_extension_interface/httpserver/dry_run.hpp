#pragma once

// Rescan dry runs started from the diagnostics page: one at a time per user, run in the
// background, their last result kept until the next start.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "provider/shell_extension_interface/httpserver/templates.hpp"

namespace zx::skyfold::httpserver {

struct dryRunRun {
  bool Running = false;
  bool HasResult = false;
  std::string ErrMsg;
  std::chrono::system_clock::time_point StartedAt;
  rescan::DryRunStats Stats;
};

class dryRunTracker : public std::enable_shared_from_this<dryRunTracker> {
 public:
  using runFunc = std::function<zx::Result<rescan::DryRunStats>()>;
  // Starts `run` in its own task unless the user's run is running; false when it was.
  bool startIfIdle(const std::string& userID, runFunc run);
  std::optional<dryRunRun> snapshot(const std::string& userID) const;

 private:
  mutable std::mutex mu;
  std::map<std::string, dryRunRun> runs;
};

zx::Result<rescan::DryRunStats> runDryRun(UserContext& user);

struct viewRequest;
httpResult renderDryRunTab(const viewRequest& v, const dryRunTracker& tracker);

void registerTelemetryDryRunRoutes(Router& router, std::shared_ptr<const TemplateSet> templates,
                                   std::shared_ptr<dryRunTracker> tracker);

}  // namespace zx::skyfold::httpserver
