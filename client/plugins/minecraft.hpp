#pragma once
// Minecraft servers: a Java runtime and a server jar installed once per user, then
// one Java process per published server folder, on a free local port.

#include "client/plugins/plugin.hpp"
#include "client/process/subprocess.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

// Where the runtime and the default server jar come from, with the SHA-256 each
// download must have (64 hex digits). Both are programs: fetched over HTTPS only.
struct minecraft_sources {
  std::string jdk_archive_url;
  std::string jdk_archive_sha256;
  std::string server_jar_url;
  std::string server_jar_sha256;
};

// The build's settings.
minecraft_sources default_minecraft_sources();

// How long a stopped server gets after SIGTERM before SIGKILL. On SIGTERM the
// server saves every loaded chunk of every dimension and the player data; with
// synchronous chunk writes (the default) on a slow disk or a large loaded area that
// takes tens of seconds, and a kill in the middle leaves a damaged world. A minute
// covers that and still stops well inside a service manager's usual 90 s limit.
inline constexpr std::chrono::milliseconds minecraft_stop_grace{60000};

class minecraft_plugin final : public plugin {
 public:
  explicit minecraft_plugin(minecraft_sources sources = default_minecraft_sources(),
                            supervision_settings supervision = {minecraft_stop_grace});

  std::string_view name() const override { return "minecraft"; }

  // Installs the runtime (download, digest check, tar with progress) and the server
  // jar from `minecraft_server` (a file is copied, an http(s) address downloaded;
  // a folder or anything else is refused) or the default address, then writes the
  // marker. Serialised with every other setup of the user; with the marker present
  // it does nothing. Errors carry the localised text of the failing step.
  boost::asio::awaitable<result<void>> setup(const shared_config_ptr& config, const session_options& options,
                                             plugin_command_receiver& commands,
                                             const progress_sender& progress) const override;

  // Prepares the server folder (the endpoint's local address): server.properties
  // and eula.txt when there is no server.properties yet, the server-port lines set
  // to a free port; then runs `java <opts> -jar <jar> [nogui]` there.
  boost::asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint& endpoint,
                                                            const shared_config_ptr& config,
                                                            const session_options& options,
                                                            const progress_sender& progress) const override;

 private:
  minecraft_sources sources_;
  supervision_settings supervision_;
};

// The server.properties written into a new server folder.
std::string_view minecraft_server_properties() noexcept;

// `text` with every "server-port = <digits>" (spaces optional) made
// "server-port=<port>"; a text without one comes back unchanged.
std::string rewrite_server_port(std::string_view text, std::uint16_t port);

// The Java command line after the program: the options split at runs of white
// space ("-Xmx2048M -Xms2048M" when none are set), "-jar", the jar, and "nogui"
// unless the session runs with a user interface.
std::vector<std::string> minecraft_java_args(const std::optional<std::string>& java_opts, const std::string& jar,
                                             bool gui);

// The archive's file name: what follows the URL's last "/".
std::string archive_name_of(std::string_view url);

}  // namespace qvx::client
