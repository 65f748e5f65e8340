/*
 * Replaces the client's hand-over hooks with lambdas that only record into the public fields, and
 * restores the defaults through reset_handover_hooks on destruction; the lambdas capture this, so
 * the recorder must outlive any hand-over.
 */
#include "tests/support/client/handover_recorder.hpp"

namespace qvx::test {

handover_recorder::handover_recorder(std::filesystem::path unit_dir, std::string systemctl) {
  client::handover_hooks h;
  h.unit_dir = std::move(unit_dir);
  h.systemctl = std::move(systemctl);
  // Returns success, so the caller treats the start as done; each call appends its argv, while
  // started_in keeps only the last working directory.
  h.start = [this](const std::vector<std::string>& argv, const std::filesystem::path& cwd) -> result<void> {
    started.push_back(argv);
    started_in = cwd;
    return {};
  };
  h.exit = [this](const client::handover& done) { exited = done; };
  client::set_handover_hooks(std::move(h));
}

handover_recorder::~handover_recorder() { client::reset_handover_hooks(); }

}  // namespace qvx::test
