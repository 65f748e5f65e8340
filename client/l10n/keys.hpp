/*
 * Gives each message of the built-in Russian resource its own typed constant, so code passes a
 * message_key instead of a raw string and a misspelt name fails to compile rather than at run
 * time. localize in l10n.cpp passes the key's id to the process-wide bundle's find and panics when
 * the resource has no such message, so every constant declared here also needs a message in the
 * resource. all_keys repeats the constants, and a key added to namespace key but left out of that
 * array still compiles, so both places need the edit.
 */
#pragma once
// The keys of the built-in localisation resource, one constant per message, so
// that a misspelt key does not compile.

#include <array>
#include <string_view>

namespace qvx::client::l10n {

// Holds nothing but the id, so it is cheap to pass by value, as localize does. The constexpr
// constructor lets every constant below, and all_keys, be built at compile time with no run-time
// initialisation order to worry about.
struct message_key {
  // Explicit so that only the constants below (and tests) name keys.
  constexpr explicit message_key(std::string_view key) : id(key) {}
  // A view, not a copy: the constants below point at string literals, which live for the whole
  // program, but a key built from a run-time string is valid only while that string lives. This is
  // the text localize hands to the bundle's find and prints in its error reports.
  std::string_view id;
};

namespace key {
// Each id is the constant's name with hyphens in place of underscores, so error_network becomes
// "error-network"; keeping that pattern for new keys lets a constant be found from a message name
// in the resource and back. Being inline constexpr, each constant is one object shared by every
// translation unit that includes this header.
inline constexpr message_key error_network{"error-network"};
inline constexpr message_key error_process_terminated{"error-process-terminated"};
inline constexpr message_key error_auth_missing{"error-auth-missing"};
inline constexpr message_key error_measurement{"error-measurement"};
inline constexpr message_key error_finding_free_port{"error-finding-free-port"};
inline constexpr message_key connecting{"connecting"};
inline constexpr message_key measuring_speed{"measuring-speed"};
inline constexpr message_key downloading_webserver{"downloading-webserver"};
inline constexpr message_key unpacking_webserver{"unpacking-webserver"};
inline constexpr message_key downloading_vcpp{"downloading-vcpp"};
inline constexpr message_key installing_vcpp{"installing-vcpp"};
inline constexpr message_key progress_files{"progress-files"};
inline constexpr message_key progress_files_eta{"progress-files-eta"};
inline constexpr message_key progress_bytes{"progress-bytes"};
inline constexpr message_key downloading_jdk{"downloading-jdk"};
inline constexpr message_key installing_jdk{"installing-jdk"};
inline constexpr message_key downloading_minecraft_server{"downloading-minecraft-server"};
inline constexpr message_key error_downloading_jdk{"error-downloading-jdk"};
inline constexpr message_key error_unpacking_jdk{"error-unpacking-jdk"};
inline constexpr message_key error_copying_minecraft_server{"error-copying-minecraft-server"};
inline constexpr message_key error_invalid_minecraft_jar_directory{"error-invalid-minecraft-jar-directory"};
inline constexpr message_key error_invalid_minecraft_path{"error-invalid-minecraft-path"};
inline constexpr message_key error_downloading_minecraft_server{"error-downloading-minecraft-server"};
inline constexpr message_key error_creating_server_directory{"error-creating-server-directory"};
inline constexpr message_key error_creating_server_properties{"error-creating-server-properties"};
inline constexpr message_key error_creating_eula_file{"error-creating-eula-file"};
inline constexpr message_key error_reading_server_properties{"error-reading-server-properties"};
inline constexpr message_key error_writing_server_properties{"error-writing-server-properties"};
inline constexpr message_key error_getting_java_path{"error-getting-java-path"};
inline constexpr message_key error_downloading_webserver{"error-downloading-webserver"};
inline constexpr message_key error_unpacking_webserver{"error-unpacking-webserver"};
inline constexpr message_key error_setting_permissions{"error-setting-permissions"};
inline constexpr message_key error_downloading_vcpp{"error-downloading-vcpp"};
inline constexpr message_key error_installing_vcpp{"error-installing-vcpp"};
inline constexpr message_key error_creating_marker{"error-creating-marker"};
inline constexpr message_key error_writing_httpd_conf{"error-writing-httpd-conf"};
inline constexpr message_key error_start_server{"error-start-server"};
inline constexpr message_key service_published{"service-published"};
inline constexpr message_key service_error{"service-error"};
inline constexpr message_key service_registered{"service-registered"};
// service_stopped, service_stopped_service and service_stopped_status are three distinct ids, so
// each names its own message in the resource; picking the wrong one of them still compiles and
// simply shows a different text.
inline constexpr message_key service_stopped{"service-stopped"};
inline constexpr message_key service_removed{"service-removed"};
inline constexpr message_key no_registered_services{"no-registered-services"};
inline constexpr message_key all_services_removed{"all-services-removed"};
inline constexpr message_key enter_email{"enter-email"};
inline constexpr message_key enter_password{"enter-password"};
inline constexpr message_key client_authorized{"client-authorized"};
inline constexpr message_key session_terminated{"session-terminated"};
inline constexpr message_key upgrade_available{"upgrade-available"};
inline constexpr message_key ping_time_percentiles{"ping-time-percentiles"};
inline constexpr message_key invalid_url{"invalid-url"};
inline constexpr message_key invalid_protocol{"invalid-protocol"};
inline constexpr message_key port_required{"port-required"};
inline constexpr message_key invalid_address{"invalid-address"};
inline constexpr message_key invalid_address_error{"invalid-address-error"};
inline constexpr message_key service_installed{"service-installed"};
inline constexpr message_key service_uninstalled{"service-uninstalled"};
inline constexpr message_key service_started{"service-started"};
inline constexpr message_key service_stopped_service{"service-stopped-service"};
inline constexpr message_key service_running{"service-running"};
inline constexpr message_key service_stopped_status{"service-stopped-status"};
inline constexpr message_key service_not_installed{"service-not-installed"};
inline constexpr message_key service_status_unknown{"service-status-unknown"};
inline constexpr message_key applying_update{"applying-update"};
inline constexpr message_key downloading_update{"downloading-update"};
inline constexpr message_key update_downloaded{"update-downloaded"};
inline constexpr message_key update_unpacked{"update-unpacked"};
// The l10n.hpp example passes this key a "path" argument. The compile-time check covers only the
// key: argument names are plain strings, so a misspelt or missing one is not rejected and surfaces
// only at run time, in the returned text and on standard error.
inline constexpr message_key purge_cache_dir{"purge-cache-dir"};
inline constexpr message_key show_window{"show-window"};
inline constexpr message_key quit{"quit"};
inline constexpr message_key error_execute_failed{"error-execute-failed"};
inline constexpr message_key error_onec_platform_not_found{"error-onec-platform-not-found"};
inline constexpr message_key error_onec_writing_vrd{"error-onec-writing-vrd"};
inline constexpr message_key error_onec_path_not_found{"error-onec-path-not-found"};
inline constexpr message_key error_onec_wsap_not_found{"error-onec-wsap-not-found"};
inline constexpr message_key error_config_not_found{"error-config-not-found"};
inline constexpr message_key error_config_load_failed{"error-config-load-failed"};
inline constexpr message_key error_config_token_missing{"error-config-token-missing"};
inline constexpr message_key report_sent{"report-sent"};
inline constexpr message_key report_not_logged_in{"report-not-logged-in"};
inline constexpr message_key report_too_large{"report-too-large"};
inline constexpr message_key report_failed{"report-failed"};
// When appending a key here, append it to all_keys at the same place too, since that array is
// meant to follow resource order and nothing in the language ties the two lists together.
inline constexpr message_key report_menu{"report-menu"};
}  // namespace key

// Every key, in resource order.
inline constexpr std::array all_keys = {
    key::error_network,
    key::error_process_terminated,
    key::error_auth_missing,
    key::error_measurement,
    key::error_finding_free_port,
    key::connecting,
    key::measuring_speed,
    key::downloading_webserver,
    key::unpacking_webserver,
    key::downloading_vcpp,
    key::installing_vcpp,
    key::progress_files,
    key::progress_files_eta,
    key::progress_bytes,
    key::downloading_jdk,
    key::installing_jdk,
    key::downloading_minecraft_server,
    key::error_downloading_jdk,
    key::error_unpacking_jdk,
    key::error_copying_minecraft_server,
    key::error_invalid_minecraft_jar_directory,
    key::error_invalid_minecraft_path,
    key::error_downloading_minecraft_server,
    key::error_creating_server_directory,
    key::error_creating_server_properties,
    key::error_creating_eula_file,
    key::error_reading_server_properties,
    key::error_writing_server_properties,
    key::error_getting_java_path,
    key::error_downloading_webserver,
    key::error_unpacking_webserver,
    key::error_setting_permissions,
    key::error_downloading_vcpp,
    key::error_installing_vcpp,
    key::error_creating_marker,
    key::error_writing_httpd_conf,
    key::error_start_server,
    key::service_published,
    key::service_error,
    key::service_registered,
    key::service_stopped,
    key::service_removed,
    key::no_registered_services,
    key::all_services_removed,
    key::enter_email,
    key::enter_password,
    key::client_authorized,
    key::session_terminated,
    key::upgrade_available,
    key::ping_time_percentiles,
    key::invalid_url,
    key::invalid_protocol,
    key::port_required,
    key::invalid_address,
    key::invalid_address_error,
    key::service_installed,
    key::service_uninstalled,
    key::service_started,
    key::service_stopped_service,
    key::service_running,
    key::service_stopped_status,
    key::service_not_installed,
    key::service_status_unknown,
    key::applying_update,
    key::downloading_update,
    key::update_downloaded,
    key::update_unpacked,
    key::purge_cache_dir,
    key::show_window,
    key::quit,
    key::error_execute_failed,
    key::error_onec_platform_not_found,
    key::error_onec_writing_vrd,
    key::error_onec_path_not_found,
    key::error_onec_wsap_not_found,
    key::error_config_not_found,
    key::error_config_load_failed,
    key::error_config_token_missing,
    key::report_sent,
    key::report_not_logged_in,
    key::report_too_large,
    key::report_failed,
    key::report_menu,
};

}  // namespace qvx::client::l10n
