#pragma once
// The hand-over of an upgrade, observed instead of done: what would be started
// detached and where the process would end.

#include "client/upgrade/update_script.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvx::test {

// Installs recording hooks for its lifetime (the product's hooks come back after).
class handover_recorder {
 public:
  handover_recorder(std::filesystem::path unit_dir, std::string systemctl);
  ~handover_recorder();
  handover_recorder(const handover_recorder&) = delete;
  handover_recorder& operator=(const handover_recorder&) = delete;

  std::vector<std::vector<std::string>> started;  // argv of every detached start
  std::filesystem::path started_in;               // the working directory of the last
  std::optional<client::handover> exited;         // set where the process would end
};

}  // namespace qvx::test
