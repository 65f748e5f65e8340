/*
 * Finds an installed 1C platform and publishes an information base through the web server with the
 * platform's module loaded. setup hands the package found by find_onec_installation to
 * setup_httpd. publish repeats that lookup, validates the base text and guid, creates the publish
 * folder and writes default.vrd from the embedded template. It then locates the module with
 * find_below and passes start_httpd a configuration naming it.
 */
#include "client/plugins/onec.hpp"

#include "client/download/cache_dir.hpp"
#include "client/l10n/l10n.hpp"
#include "client/plugins/files.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

std::string_view qvx_embedded_default_vrd() noexcept;

namespace qvx::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* shell_target = "quorvex_client::shell";

// Chosen at compile time from the target processor; any target that is not aarch64, 32-bit arm or
// i386 counts as x64.
constexpr one_c_platform native_platform() {
#if defined(__aarch64__)
  return one_c_platform::aarch64;
#elif defined(__arm__)
  return one_c_platform::arm;
#elif defined(__i386__)
  return one_c_platform::x32;
#else
  return one_c_platform::x64;
#endif
}

// The search resumes just past the inserted value, so a value that contains the marker is not
// rescanned: replacing "[[IB]]" with "x[[IB]]" in "[[IB]]" gives "x[[IB]]", once.
std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

struct dir_entry {
  std::string name;
  bool directory;
};

// The entries of one directory in listing order; empty when it cannot be read.
std::vector<dir_entry> list_dir(const fs::path& dir) {
  std::vector<dir_entry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems report no type, so lstat decides; lstat does not follow links, and a link
    // is never DT_DIR, so a symbolic link to a directory is never listed as a directory and
    // find_below never enters one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::lstat((dir / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), directory});
  }
  return out;
}

}  // namespace

std::string_view onec_vrd_template() noexcept { return qvx_embedded_default_vrd(); }

// An aarch64 build gives aarch64, x64, arm; an i386 build gives x32 followed by all three others.
std::vector<one_c_platform> onec_platform_order() {
  std::vector<one_c_platform> order{native_platform()};
  for (auto p : {one_c_platform::x64, one_c_platform::aarch64, one_c_platform::arm})
    if (p != order.front()) order.push_back(p);
  return order;
}

result<httpd_package> find_onec_installation(const shared_config& config) {
  const auto [platform, home] =
      config.read([](const client_config& c) { return std::make_pair(c.one_c_platform, c.one_c_home); });
  const auto& packages = httpd_packages();
  std::optional<httpd_package> row;
  // A configured platform's row is taken even when its default root is absent, since one_c_home
  // may replace it; only the probing branch requires the default root to exist.
  if (platform) {
    if (auto it = packages.find(*platform); it != packages.end()) row = it->second;
  } else {
    for (auto p : onec_platform_order()) {
      auto it = packages.find(p);
      if (it != packages.end() && path_exists(it->second.onec_root)) {
        row = it->second;
        break;
      }
    }
  }
  if (!row) return error(l10n::localize_plain(l10n::key::error_onec_platform_not_found));
  if (home) row->onec_root = *home;
  if (!path_exists(row->onec_root))
    return error(l10n::localize(l10n::key::error_onec_path_not_found, {{"path", row->onec_root}}));
  return *row;
}

std::optional<fs::path> find_below(const fs::path& root, std::string_view name) {
  // An explicit stack rather than recursion: installation trees can be deep.
  struct frame {
    fs::path dir;
    std::vector<dir_entry> entries;
    std::size_t next = 0;
  };
  std::vector<frame> stack;
  stack.push_back({root, list_dir(root)});
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The index advances and the path is built before the possible push_back below, which may
    // reallocate the stack and leave top and entry dangling; neither is used after it.
    const auto& entry = top.entries[top.next++];
    fs::path path = top.dir / entry.name;
    // The name is compared before descending, so a matching directory is returned rather than
    // entered.
    if (entry.name == name) return path;
    if (entry.directory) {
      auto entries = list_dir(path);
      stack.push_back({std::move(path), std::move(entries)});
    }
  }
  return std::nullopt;
}

std::string onec_connection_text(const std::string& local_addr) {
  // Empty text or text naming nothing on disk passes through unchanged; an existing path /srv/a"b
  // becomes File="/srv/a""b".
  if (local_addr.empty() || !path_exists(local_addr)) return local_addr;
  std::string out = "File=\"";
  for (char c : local_addr) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

result<void> check_onec_base_text(std::string_view local_addr) {
  // The invalid text is shown lossily converted, so the error message itself stays valid UTF-8.
  if (!valid_utf8(local_addr))
    return error(fmt::format("The information base {} cannot be published: its text is not valid UTF-8",
                             debug_str(utf8_lossy(local_addr))));
  for (unsigned char c : local_addr) {
    // Bytes 0x80 and above pass as parts of the UTF-8 checked above; tab, CR and LF are refused
    // along with the other C0 controls and DEL.
    if (c < 0x20 || c == 0x7f)
      return error(fmt::format(
          "The information base {} cannot be published: its text may not contain a control character",
          debug_str(local_addr)));
  }
  return {};
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // CR and LF become character references because an XML reader normalises literal line breaks
      // in an attribute value to spaces.
      case '\r': out += "&#xD;"; break;
      case '\n': out += "&#xA;"; break;
      default: out += c;
    }
  }
  return out;
}

asio::awaitable<result<void>> onec_plugin::setup(const shared_config_ptr& config, const session_options&,
                                                 plugin_command_receiver& commands,
                                                 const progress_sender& progress) const {
  auto package = find_onec_installation(*config);
  if (!package) co_return std::move(package.error());
  // The shared pointer and sender are copied into locals and moved into setup_httpd, so the
  // caller's lent references are not moved from.
  shared_config_ptr cfg = config;
  progress_sender sender = progress;
  auto installed = co_await setup_httpd(std::move(*package), std::move(cfg), commands, std::move(sender));
  co_return installed;
}

asio::awaitable<result<subprocess_handle>> onec_plugin::publish(const proto::server_endpoint& endpoint,
                                                                const shared_config_ptr& config,
                                                                const session_options&,
                                                                const progress_sender& progress) const {
  if (!endpoint.client) co_return error("The acknowledged endpoint carries no information base");
  if (auto fit = check_onec_base_text(endpoint.client->local_addr); !fit) co_return std::move(fit.error());
  auto package = find_onec_installation(*config);
  if (!package) co_return std::move(package.error());
  const fs::path install_root = package->onec_root;

  // The guid becomes a folder name; the session admits only such guids, but a
  // folder name is checked where it is made.
  if (!is_guid_text(endpoint.guid))
    co_return error(fmt::format("Refusing to publish for the endpoint guid {}", debug_str(endpoint.guid)));
  // The configured folder wins; otherwise a "1c" subfolder of the cache is used, and failing to
  // obtain it ends the publish.
  fs::path publish_root;
  if (auto configured = config->read([](const client_config& c) { return c.one_c_publish_dir; })) {
    publish_root = *configured;
  } else {
    auto cached = cache_subdir("1c");
    if (!cached) co_return std::move(cached.error());
    publish_root = *cached;
  }
  const fs::path publish_dir = publish_root / endpoint.guid;
  // Checked before it is made: a folder the configuration cannot name is not
  // created either.
  if (auto fit = check_httpd_config_value("1C publish folder", publish_dir.string()); !fit)
    co_return std::move(fit.error());
  {
    std::error_code ec;
    // create_directories reports no error for a path that is already a directory, so publishing
    // the same guid again reuses its folder.
    fs::create_directories(publish_dir, ec);
    if (ec) co_return error(ec).context("Can't create publish dir");
  }
  const fs::path descriptor = publish_dir / "default.vrd";

  const std::string module_missing = l10n::localize(
      l10n::key::error_onec_wsap_not_found, {{"module", onec_module_name}, {"path", install_root.string()}});
  QVX_INFO(shell_target, "Searching for {} in {}", onec_module_name, utf8_lossy(install_root.native()));
  const auto module = find_below(install_root, onec_module_name);
  if (!module) co_return error(module_missing);

  // Quote doubling happens first and XML escaping second, so a reader that unescapes the attribute
  // gets the connection string back: a"b becomes File="a""b", then
  // File=&quot;a&quot;&quot;b&quot;.
  const std::string connection = escape_xml_attribute(onec_connection_text(endpoint.client->local_addr));
  const std::string vrd = replace_all(std::string(onec_vrd_template()), "[[IB]]", connection);
  // A descriptor already there may carry the user's own settings: it stays.
  auto created = create_new_text_file(descriptor, vrd);
  if (!created) co_return std::move(created.error()).context(l10n::localize_plain(l10n::key::error_onec_writing_vrd));

  const std::string module_path = module->string();
  if (auto fit = check_httpd_config_value("1C module path", module_path); !fit) co_return std::move(fit.error());
  std::string conf = replace_all(std::string(httpd_conf_onec()), "[[WSAP_MODULE]]", module_path);
  std::string name = "1c";
  std::string dir = publish_dir.string();
  progress_sender sender = progress;
  // The server name "1c" and the publish folder go to start_httpd with the configuration that
  // loads the module; its result is returned as is.
  auto started = co_await start_httpd(std::move(*package), endpoint, std::move(conf), std::move(name), std::move(dir),
                                      std::move(sender));
  co_return started;
}

}  // namespace qvx::client
