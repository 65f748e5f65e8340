#pragma once
// 1C:Enterprise information bases, published the way the 1C platform publishes to
// Apache: our own web server with the platform's extension module loaded and a
// publication descriptor (default.vrd) that the module reads. The platform itself
// must already be installed; the agent only finds it.

#include "client/plugins/plugin.hpp"
#include "client/plugins/web_server.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

inline constexpr std::string_view onec_module_name = "wsap24.so";

// The rows tried, in order, when no platform is configured: the processor the
// agent was built for first (the 1C platform installed beside it is most likely
// the one that runs here), then X64, Aarch64 and Arm.
std::vector<one_c_platform> onec_platform_order();

// The web-server build and the 1C installation root to use: the configured
// platform's row, or the first row in onec_platform_order whose root exists; the
// root replaced by `one_c_home` when set. Errors (localised): no platform found
// (X32, or no row's root exists); the root does not exist (naming it).
result<httpd_package> find_onec_installation(const shared_config& config);

// The first entry named `name` in a depth-first walk below `root`, in the order the
// directory listings give, without following symbolic links and skipping what
// cannot be read; none when there is none.
std::optional<std::filesystem::path> find_below(const std::filesystem::path& root, std::string_view name);

// The descriptor's connection text for an information base: File="<path>" for an
// existing file-system entry (a quote in the path doubled, as the connection
// string's syntax requires inside a quoted value), else the text as the user gave
// it.
std::string onec_connection_text(const std::string& local_addr);

// Refuses an information base whose text cannot stand in the descriptor: a control
// character (XML has no escape for most of them, and a parser refuses the whole
// file) or text that is not valid UTF-8.
result<void> check_onec_base_text(std::string_view local_addr);

// `text` escaped for an XML attribute value: & < > " ' and CR, LF.
std::string escape_xml_attribute(std::string_view text);

// The built-in descriptor with [[IB]] for the connection text (CR LF line ends).
std::string_view onec_vrd_template() noexcept;

class onec_plugin final : public plugin {
 public:
  std::string_view name() const override { return "onec"; }

  // Finds the installation, then installs its web-server build once.
  boost::asio::awaitable<result<void>> setup(const shared_config_ptr& config, const session_options& options,
                                             plugin_command_receiver& commands,
                                             const progress_sender& progress) const override;

  // Makes the publish directory "<publish root>/<guid>", writes default.vrd there
  // unless one exists (the user may have edited it), finds the extension module
  // below the installation root and starts the web server with it.
  // Errors: a base text refused by check_onec_base_text; a publish folder refused
  // by check_httpd_config_value (before anything is created); those of
  // find_onec_installation; "Can't create publish dir"; the
  // localised missing-module and descriptor-writing texts; a module path that
  // cannot go into the configuration; those of start_httpd.
  boost::asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint& endpoint,
                                                            const shared_config_ptr& config,
                                                            const session_options& options,
                                                            const progress_sender& progress) const override;
};

}  // namespace qvx::client
