/*
 * The Minecraft server plugin. setup installs a Java runtime and the server jar once: under a file
 * lock it downloads the runtime archive with its digest, unpacks it with tar, checks for bin/java,
 * copies or downloads the jar, and writes the install marker last, so a later setup that finds the
 * marker does nothing. publish prepares the server folder, writing default server.properties and
 * eula.txt when there is no server.properties, sets server-port to a free port, and starts the
 * installed java on the jar. The helpers turn the Java options into arguments and take the
 * archive's file name from its address.
 */
#include "client/plugins/minecraft.hpp"

#include "client/blocking.hpp"
#include "client/download/cache_dir.hpp"
#include "client/download/download.hpp"
#include "client/l10n/l10n.hpp"
#include "client/plugins/files.hpp"
#include "client/plugins/setup_lock.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/utf8.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <system_error>

// Source of the default server.properties text that minecraft_server_properties returns.
std::string_view qvx_embedded_server_properties() noexcept;

namespace qvx::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* log_target = "quorvex_client::plugins::minecraft";
// Used only when no Java options are configured: a fixed heap of 2048 MB.
constexpr std::string_view default_java_opts = "-Xmx2048M -Xms2048M";
// What `tar xv` prints for the runtime: one line per entry, about this many.
constexpr std::uint64_t runtime_entries = 450;

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

// The same six characters that isspace accepts in the C locale, without depending on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

enum class entry_kind { none, file, directory, other };

// stat follows links: a link to a regular file counts as a file, and a dangling link as none.
entry_kind kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return entry_kind::none;
  if (S_ISREG(st.st_mode)) return entry_kind::file;
  if (S_ISDIR(st.st_mode)) return entry_kind::directory;
  return entry_kind::other;
}

result<void> copy_jar(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The user may name the installed jar itself; copying a file onto itself fails.
  if (fs::equivalent(from, to, ec)) return {};
  // overwrite_existing replaces a jar left behind by an earlier setup.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return error(ec);
  return {};
}

}  // namespace

minecraft_sources default_minecraft_sources() {
  return {QVX_JDK_ARCHIVE_URL, QVX_JDK_ARCHIVE_SHA256, QVX_MINECRAFT_SERVER_JAR_URL,
          QVX_MINECRAFT_SERVER_JAR_SHA256};
}

std::string_view minecraft_server_properties() noexcept { return qvx_embedded_server_properties(); }

// Replaces every "server-port = N" assignment, whatever spaces surround the '=', with
// "server-port=<port>". For example, "server-port = 25565" with port 40001 becomes
// "server-port=40001". Text without the key is returned unchanged.
std::string rewrite_server_port(std::string_view text, std::uint16_t port) {
  static const RE2 rule(R"(server\-port\s*=\s*\d+)");
  std::string out(text);
  RE2::GlobalReplace(&out, rule, fmt::format("server-port={}", port));
  return out;
}

std::vector<std::string> minecraft_java_args(const std::optional<std::string>& java_opts, const std::string& jar,
                                             bool gui) {
  // The options are split on whitespace with no quoting, then "-jar", the jar and, without the
  // GUI, "nogui" are added. With no options configured the result is "-Xmx2048M", "-Xms2048M",
  // "-jar", jar, "nogui". An empty configured string gives no options at all rather than the
  // defaults.
  std::vector<std::string> args;
  const std::string_view opts = java_opts ? std::string_view(*java_opts) : default_java_opts;
  std::size_t i = 0;
  while (i < opts.size()) {
    while (i < opts.size() && is_space(opts[i])) ++i;
    const std::size_t start = i;
    while (i < opts.size() && !is_space(opts[i])) ++i;
    if (i > start) args.emplace_back(opts.substr(start, i - start));
  }
  args.emplace_back("-jar");
  args.push_back(jar);
  if (!gui) args.emplace_back("nogui");
  return args;
}

std::string archive_name_of(std::string_view url) {
  // Takes the last path segment, so ".../runtime.tar.gz" gives "runtime.tar.gz".
  const auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  // A setting that ends in "/" must not make the download folder itself the target.
  if (name.empty() || name == "." || name == "..") name = "jdk-archive";
  return name;
}

minecraft_plugin::minecraft_plugin(minecraft_sources sources, supervision_settings supervision)
    : sources_(std::move(sources)), supervision_(supervision) {}

asio::awaitable<result<void>> minecraft_plugin::setup(const shared_config_ptr& config, const session_options&,
                                                      plugin_command_receiver& commands,
                                                      const progress_sender& progress) const {
  QVX_INFO(log_target, "Setup minecraft server");
  auto download_dir = cache_subdir("download");
  if (!download_dir) co_return std::move(download_dir.error());
  auto jdk_dir = cache_subdir("jdk");
  if (!jdk_dir) co_return std::move(jdk_dir.error());
  const fs::path archive = *download_dir / archive_name_of(sources_.jdk_archive_url);
  const fs::path jar = *download_dir / "server.jar";
  const fs::path marker = *jdk_dir / install_marker_name;

  // Two endpoints starting together would unpack over each other and write the jar
  // at once; the second waits and then finds the marker.
  fs::path lock_path = *jdk_dir / ".setup.lock";
  auto lock = co_await acquire_setup_lock(std::move(lock_path));
  if (!lock) co_return std::move(lock.error());
  // Checked only once the lock is held. The marker is written last, so finding it means every step
  // below has already finished once.
  if (path_exists(marker)) co_return result<void>{};

  {
    std::string url = sources_.jdk_archive_url;
    fs::path target = archive;
    std::string message = l10n::localize_plain(l10n::key::downloading_jdk);
    shared_config_ptr cfg = config;
    progress_sender sender = progress;
    // The archive is downloaded with the runtime's digest taken from the sources.
    download_options options{true, sources_.jdk_archive_sha256};
    auto fetched = co_await download_file(std::move(url), std::move(target), std::move(message), std::move(cfg),
                                          commands, std::move(sender), std::move(options));
    if (!fetched)
      co_return std::move(fetched.error()).context(l10n::localize_plain(l10n::key::error_downloading_jdk));
  }

  {
    std::string tar = "tar";
    // --strip-components=1 drops the archive's top folder, so bin/java lands directly in the jdk
    // folder. v makes tar print one line per entry, and those lines feed the progress bar against
    // the expected count runtime_entries.
    std::vector<std::string> args{"xvf", archive.string(), "-C", jdk_dir->string(), "--strip-components=1"};
    std::optional<fs::path> no_dir;
    std::optional<command_progress> bar(
        command_progress{l10n::localize_plain(l10n::key::installing_jdk), progress, runtime_entries});
    environment_overlay env;
    auto unpacked = co_await run_subprocess(std::move(tar), std::move(args), std::move(no_dir), std::move(bar),
                                            std::move(env), commands);
    if (!unpacked) co_return std::move(unpacked.error());
  }
  // A stopped unpack ends as a success too; without the program the runtime is not
  // installed, whatever the archive held.
  if (kind_of((*jdk_dir / "bin" / "java").string()) != entry_kind::file)
    co_return error(fmt::format("The Java runtime has no program bin/java in '{}'", shown(*jdk_dir)))
        .context(l10n::localize_plain(l10n::key::error_unpacking_jdk));

  // A configured path or address takes the place of the built-in jar address.
  const auto configured = config->read([](const client_config& c) { return c.minecraft_server; });
  const std::string source = configured.value_or(sources_.server_jar_url);
  // stat decides what the setting is: a directory is rejected, a file is copied, and anything else
  // must start with "http" to be downloaded.
  const auto kind = kind_of(source);
  if (kind == entry_kind::directory)
    co_return error(l10n::localize(l10n::key::error_invalid_minecraft_jar_directory, {{"path", source}}));
  if (kind != entry_kind::file && !source.starts_with("http"))
    co_return error(l10n::localize(l10n::key::error_invalid_minecraft_path, {{"path", source}}));
  if (kind == entry_kind::file) {
    auto copy = [&source, &jar] { return copy_jar(source, jar); };
    // The copy is file I/O and goes through run_blocking.
    auto copied = co_await run_blocking(std::move(copy));
    if (!copied)
      co_return std::move(copied.error())
          .context(l10n::localize(l10n::key::error_copying_minecraft_server, {{"path", source}}));
  } else {
    // The jar is a program: HTTPS with a verified certificate always; the
    // published digest applies to the built-in address only, a jar the user names
    // is the user's choice.
    std::string url = source;
    fs::path target = jar;
    std::string message = l10n::localize_plain(l10n::key::downloading_minecraft_server);
    shared_config_ptr cfg = config;
    progress_sender sender = progress;
    download_options options{true, configured ? std::nullopt : std::optional(sources_.server_jar_sha256)};
    auto fetched = co_await download_file(std::move(url), std::move(target), std::move(message), std::move(cfg),
                                          commands, std::move(sender), std::move(options));
    if (!fetched)
      co_return std::move(fetched.error())
          .context(l10n::localize(l10n::key::error_downloading_minecraft_server, {{"url", source}}));
  }

  // Written only after the runtime and the jar are both in place.
  auto marked = write_text_file(marker, install_marker_text);
  if (!marked) co_return std::move(marked.error()).context(l10n::localize_plain(l10n::key::error_creating_marker));
  co_return result<void>{};
}

asio::awaitable<result<subprocess_handle>> minecraft_plugin::publish(const proto::server_endpoint& endpoint,
                                                                     const shared_config_ptr& config,
                                                                     const session_options& options,
                                                                     const progress_sender& progress) const {
  if (!endpoint.client) co_return error("The acknowledged endpoint carries no server folder");
  // The server folder comes from the acknowledged endpoint's local address.
  const fs::path server_dir = endpoint.client->local_addr;
  {
    std::error_code ec;
    // An empty folder name becomes a no-such-file error instead of a call to create_directories.
    if (server_dir.empty())
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
      fs::create_directories(server_dir, ec);
    if (ec)
      co_return error(fmt::format("'{}'", shown(server_dir)), ec)
          .context(l10n::localize_plain(l10n::key::error_creating_server_directory));
  }
  auto download_dir = cache_subdir("download");
  if (!download_dir) co_return std::move(download_dir.error());
  const fs::path jar = *download_dir / "server.jar";
  const fs::path properties = server_dir / "server.properties";
  const fs::path eula = server_dir / "eula.txt";

  // Defaults are written only when server.properties is missing, together with eula.txt, so a
  // folder already in use keeps the user's settings.
  if (!path_exists(properties)) {
    auto written = write_text_file(properties, minecraft_server_properties());
    if (!written)
      co_return std::move(written.error())
          .context(l10n::localize_plain(l10n::key::error_creating_server_properties));
    written = write_text_file(eula, "eula=true");
    if (!written)
      co_return std::move(written.error()).context(l10n::localize_plain(l10n::key::error_creating_eula_file));
  }

  // Each publish picks a new free port; only the server-port line of the file changes.
  auto port = co_await find_free_port();
  if (!port) co_return std::move(port.error()).context(l10n::localize_plain(l10n::key::error_finding_free_port));

  auto text = read_text_file(properties);
  if (!text)
    co_return std::move(text.error()).context(l10n::localize_plain(l10n::key::error_reading_server_properties));
  // replace_text_file leaves the old file whole when writing fails, and writes through a linked
  // properties file in place.
  auto rewritten = replace_text_file(properties, rewrite_server_port(*text, *port));
  if (!rewritten)
    co_return std::move(rewritten.error())
        .context(l10n::localize_plain(l10n::key::error_writing_server_properties));

  const auto java_opts = config->read([](const client_config& c) { return c.minecraft_java_opts; });
  auto args = minecraft_java_args(java_opts, jar.string(), options.gui);

  auto jdk_dir = cache_subdir("jdk");
  if (!jdk_dir) co_return std::move(jdk_dir.error()).context(l10n::localize_plain(l10n::key::error_getting_java_path));
  // The java installed by setup in the jdk folder, not one found on the search path.
  const fs::path java = *jdk_dir / "bin" / "java";

  const auto ex = co_await asio::this_coro::executor;
  // The server starts with its own folder as its directory, and the chosen port and the
  // supervision settings are passed along with it.
  co_return spawn_subprocess(ex, java.string(), std::move(args), server_dir, environment_overlay{}, progress, *port,
                             supervision_);
}

}  // namespace qvx::client
