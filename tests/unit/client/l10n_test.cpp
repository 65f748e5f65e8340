/*
 * Tests the localization layer: the embedded Fluent resource, the shared bundle built from it, the
 * localize and localize_plain lookups, and the parser for the Fluent subset the resource uses. The
 * resource tests pin the key count to 83, the key order to all_keys, each message's variable
 * names, and the exact rendered text of 40 messages. The lookup tests show that argument values
 * are inserted without being expanded again, and that a missing argument leaves its reference in
 * the text and prints one line to stderr. Other tests check that one bundle is shared across
 * threads, that an unknown key ends the process, and which syntax the parser takes or refuses.
 */
#include "client/l10n/l10n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qvx::client::l10n {
namespace {

TEST(Localization, ResourceHoldsEveryKeyOnce) {
  // The vector length counts every message and the set counts only distinct ids, so both being 83
  // shows no id appears twice.
  auto messages = parse_fluent_resource(embedded_resource());
  // On failure the parse error chain is printed joined, naming what the parser refused.
  ASSERT_TRUE(messages) << messages.error().joined();
  std::set<std::string> ids;
  for (const auto& m : *messages) ids.insert(m.id);
  EXPECT_EQ(messages->size(), 83u);
  EXPECT_EQ(ids.size(), 83u);
  // The constants and the resource name the same keys, in the same order.
  const auto& bundle = localization_bundle();
  ASSERT_EQ(bundle.ids().size(), all_keys.size());
  // Comparing index by index checks order as well as membership, so a key constant added out of
  // step with the resource fails here.
  for (std::size_t i = 0; i < all_keys.size(); ++i) EXPECT_EQ(bundle.ids()[i], all_keys[i].id);
}

TEST(Localization, ArgumentsMatchTheKeys) {
  // Each row lists the variables a message references; an empty list means the message takes no
  // arguments at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"error-network", {}},
      {"error-process-terminated", {}},
      {"error-auth-missing", {}},
      {"error-measurement", {}},
      {"error-finding-free-port", {}},
      {"connecting", {}},
      {"measuring-speed", {}},
      {"downloading-webserver", {}},
      {"unpacking-webserver", {}},
      {"downloading-vcpp", {}},
      {"installing-vcpp", {}},
      {"progress-files", {}},
      {"progress-files-eta", {}},
      {"progress-bytes", {}},
      {"downloading-jdk", {}},
      {"installing-jdk", {}},
      {"downloading-minecraft-server", {}},
      {"error-downloading-jdk", {}},
      {"error-unpacking-jdk", {}},
      {"error-copying-minecraft-server", {"path"}},
      {"error-invalid-minecraft-jar-directory", {"path"}},
      {"error-invalid-minecraft-path", {"path"}},
      {"error-downloading-minecraft-server", {"url"}},
      {"error-creating-server-directory", {}},
      {"error-creating-server-properties", {}},
      {"error-creating-eula-file", {}},
      {"error-reading-server-properties", {}},
      {"error-writing-server-properties", {}},
      {"error-getting-java-path", {}},
      {"error-downloading-webserver", {}},
      {"error-unpacking-webserver", {}},
      {"error-setting-permissions", {}},
      {"error-downloading-vcpp", {}},
      {"error-installing-vcpp", {}},
      {"error-creating-marker", {}},
      {"error-writing-httpd-conf", {}},
      {"error-start-server", {}},
      {"service-published", {"endpoint"}},
      {"service-error", {"endpoint"}},
      {"service-registered", {"endpoint"}},
      {"service-stopped", {"guid"}},
      {"service-removed", {"guid"}},
      {"no-registered-services", {}},
      {"all-services-removed", {}},
      {"enter-email", {}},
      {"enter-password", {}},
      {"client-authorized", {}},
      {"session-terminated", {}},
      {"upgrade-available", {"version"}},
      {"ping-time-percentiles", {}},
      {"invalid-url", {}},
      {"invalid-protocol", {}},
      {"port-required", {}},
      {"invalid-address", {"address"}},
      {"invalid-address-error", {"error", "address"}},
      {"service-installed", {}},
      {"service-uninstalled", {}},
      {"service-started", {}},
      {"service-stopped-service", {}},
      {"service-running", {}},
      {"service-stopped-status", {}},
      {"service-not-installed", {}},
      {"service-status-unknown", {}},
      {"applying-update", {}},
      {"downloading-update", {"path"}},
      {"update-downloaded", {"path"}},
      {"update-unpacked", {"path"}},
      {"purge-cache-dir", {"path"}},
      {"show-window", {}},
      {"quit", {}},
      {"error-execute-failed", {"err"}},
      {"error-onec-platform-not-found", {}},
      {"error-onec-writing-vrd", {}},
      {"error-onec-path-not-found", {"path"}},
      {"error-onec-wsap-not-found", {"module", "path"}},
      {"error-config-not-found", {"path"}},
      {"error-config-load-failed", {"path"}},
      {"error-config-token-missing", {}},
      {"report-sent", {}},
      {"report-not-logged-in", {}},
      {"report-too-large", {}},
      {"report-failed", {"status", "body"}},
      {"report-menu", {}},
  };
  const auto& bundle = localization_bundle();
  // Keeps the table the same length as the resource count checked in the first test.
  ASSERT_EQ(table.size(), 83u);
  for (const auto& [id, args] : table) {
    const fluent_message* m = bundle.find(id);
    ASSERT_NE(m, nullptr) << id;
    // Sorting both sides makes the check independent of the order in which variables() reports
    // names.
    auto vars = m->variables();
    std::sort(vars.begin(), vars.end());
    auto expected = args;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(vars, expected) << id;
  }
}

// Each argument is given as its own placeholder text "{$name}": the result must
// equal the text as written, which also shows that values are inserted verbatim.
TEST(Localization, GivenTextsRenderExactly) {
  // Each row gives the full expected text, with every variable shown as the literal placeholder it
  // is given below.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"error-network", "Ошибка сети, пробуем еще раз."},
      {"error-auth-missing", "Отсутствует токен авторизации"},
      {"connecting", "Подключение к серверу..."},
      {"measuring-speed", "Измеряем скорость подключения..."},
      {"progress-files", "[{elapsed_precise}] {bar:40.cyan/blue} {pos}/{len} файлов"},
      {"progress-files-eta", "[{elapsed_precise}] {bar:40.cyan/blue} {pos}/{len} файлов ({eta})"},
      {"progress-bytes", "[{elapsed_precise}] {bar:40.cyan/blue} {pos}/{len} байт ({eta})"},
      {"error-start-server", "Не удалось запустить сервер за 60 секунд. Проверьте логи сервера."},
      {"service-published", "Сервис опубликован: {$endpoint}"},
      {"service-error", "Ошибка публикации: {$endpoint}"},
      {"service-registered", "Сервис зарегистрирован: {$endpoint}"},
      {"service-stopped", "Сервис остановлен: {$guid}"},
      {"service-removed", "Сервис удален: {$guid}"},
      {"no-registered-services", "Нет зарегистрированных сервисов"},
      {"all-services-removed", "Все сервисы удалены"},
      {"enter-email", "Введите email: "},
      {"enter-password", "Введите пароль: "},
      {"client-authorized", "Клиент успешно авторизован"},
      {"session-terminated", "Сессия завершена, токен авторизации сброшен"},
      {"upgrade-available", "Доступна новая версия: {$version}. Выполните команду `qvx upgrade` для обновления."},
      {"ping-time-percentiles", "Время пинга (процентили):"},
      {"invalid-address-error", "Неправильно указан адрес ({$error}): {$address}"},
      {"service-installed", "Сервис успешно установлен"},
      {"service-uninstalled", "Сервис успешно удален"},
      {"service-started", "Сервис успешно запущен"},
      {"service-stopped-service", "Сервис успешно остановлен"},
      {"service-running", "Сервис запущен"},
      {"service-stopped-status", "Сервис остановлен"},
      {"service-not-installed", "Сервис не установлен"},
      {"service-status-unknown", "Статус сервиса неизвестен"},
      {"purge-cache-dir", "Очистка кеш директории: {$path}"},
      {"error-execute-failed", "Ошибка запуска {$err}"},
      {"error-onec-wsap-not-found", "Модуль {$module} не найден в {$path}. Проверьте настройки и убедитесь что у вас установлены модули расширения веб-сервера для 1С"},
      {"error-config-not-found", "Конфигурационный файл не найден ({$path}). Пожалуйста, укажите правильный путь к конфигурационному файлу с помощью параметра --config"},
      {"error-config-load-failed", "Не удалось загрузить конфигурацию из файла: {$path}"},
      {"error-config-token-missing", "В конфигурации отсутствует токен аутентификации. Пожалуйста, войдите в систему с помощью команды 'qvx login' перед установкой службы."},
      {"report-sent", "Отчёт отправлен в поддержку. Спасибо!"},
      {"report-not-logged-in", "Сначала войдите командой 'qvx login' - отчёт отправляется от имени вашей учётной записи"},
      {"report-too-large", "Архив с логами слишком велик для сервера. Уменьшите объём логов и попробуйте снова"},
      {"report-failed", "Не удалось отправить отчёт (HTTP {$status}): {$body}"},
  };
  // Guards against rows being dropped from the table unnoticed.
  ASSERT_EQ(table.size(), 40u);
  const auto& bundle = localization_bundle();
  for (const auto& [id, text] : table) {
    const fluent_message* m = bundle.find(id);
    ASSERT_NE(m, nullptr) << id;
    std::vector<std::string> names = m->variables();
    std::vector<std::string> values;
    // For invalid-address-error, the names are error and address, so the values are "{$error}" and
    // "{$address}" and the output reads back as written.
    for (const auto& n : names) values.push_back("{$" + n + "}");
    std::vector<fluent_arg> args;
    for (std::size_t i = 0; i < names.size(); ++i) args.push_back({names[i], values[i]});
    std::vector<std::string> errors;
    // format is static and appends any problems to the errors vector instead of failing.
    EXPECT_EQ(fluent_bundle::format(*m, args, errors), text) << id;
    // Every variable was supplied, so no error may be reported.
    EXPECT_TRUE(errors.empty()) << id;
  }
}

// localize_plain renders a key that takes no arguments; the progress template keeps its single
// braces as literal text.
TEST(Localization, PlainLookupsKeepTheirText) {
  EXPECT_EQ(localize_plain(key::enter_email), "Введите email: ");
  EXPECT_EQ(localize_plain(key::enter_password), "Введите пароль: ");
  EXPECT_EQ(localize_plain(key::progress_bytes),
            "[{elapsed_precise}] {bar:40.cyan/blue} {pos}/{len} байт ({eta})");
  EXPECT_EQ(localize_plain(key::show_window), "Показать окно");
}

TEST(Localization, ArgumentValuesAreInsertedVerbatim) {
  // Stderr is captured to show that a lookup with all its arguments prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(localize(key::purge_cache_dir, {{"path", "/tmp/{$path} { $x } {\"}\"}"}}),
            "Очистка кеш директории: /tmp/{$path} { $x } {\"}\"}");
  // One value that names the other argument is not expanded again.
  EXPECT_EQ(localize(key::invalid_address_error, {{"error", "{$address}"}, {"address", "a:1"}}),
            "Неправильно указан адрес ({$address}): a:1");
  // An argument given twice keeps its last value.
  EXPECT_EQ(localize(key::service_stopped, {{"guid", "one"}, {"guid", "two"}}),
            "Сервис остановлен: two");
  // Empty stderr also shows that a repeated argument name is not reported as a problem.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Localization, MissingArgumentShowsItsReference) {
  testing::internal::CaptureStderr();
  // Only status is given, so body stays as its reference "{$body}" in the result.
  EXPECT_EQ(localize(key::report_failed, {{"status", "500"}}),
            "Не удалось отправить отчёт (HTTP 500): {$body}");
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests that stderr starts with this prefix.
  EXPECT_EQ(err.rfind("Localization errors for key 'report-failed': ", 0), 0u) << err;
  EXPECT_NE(err.find("body"), std::string::npos) << err;
  // The report is written as one finished line.
  EXPECT_EQ(err.back(), '\n');
}

TEST(Localization, FirstLookupsFromManyThreadsShareOneBundle) {
  // Each of the 8 threads stores the address it got, so the racing first lookups can be compared
  // afterwards.
  std::vector<const fluent_bundle*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &localization_bundle(); });
  for (auto& t : threads) t.join();
  // One shared address means the bundle was built once, not once per thread.
  for (auto* b : seen) EXPECT_EQ(b, seen[0]);
}

TEST(LocalizationDeathTest, UnknownKeyStopsTheProgram) {
  // The threadsafe style runs the child from a fresh start, so the death test works after other
  // tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against what the dying child writes to stderr.
  EXPECT_DEATH(localize_plain(message_key{"no-such-key"}), "Message 'no-such-key' not found");
}

TEST(Fluent, ParsesTheSubsetAndRejectsTheRest) {
  // Covers comment lines with one to three hashes, a blank line, trailing spaces, a CRLF line end,
  // string literals, escapes and both spacings of variable references.
  auto ok = parse_fluent_resource(
      "# comment\n## group\n### file\n\n"
      "plain = Some text   \n"
      "spaced =    { \"  \" }lead and trail{ \" \" }\r\n"
      "esc = { \"\\\\\" }{ \"\\\"\" }{ \"\\u0041\" }{ \"\\U01F600\" }\n"
      "vars = {$a}-{ $b }{$a}\n");
  ASSERT_TRUE(ok) << ok.error().joined();
  ASSERT_EQ(ok->size(), 4u);
  std::vector<std::string> errors;
  EXPECT_EQ(fluent_bundle::format((*ok)[0], {}, errors), "Some text");
  // The spaces after "=" are dropped, but spaces inside string literals survive, so the text
  // starts with two spaces and ends with one.
  EXPECT_EQ(fluent_bundle::format((*ok)[1], {}, errors), "  lead and trail ");
  EXPECT_EQ(fluent_bundle::format((*ok)[2], {}, errors), "\\\"A\xF0\x9F\x98\x80");
  std::vector<fluent_arg> args = {{"a", "1"}, {"b", "2"}};
  // With a=1 and b=2, "{$a}-{ $b }{$a}" gives "1-21": spaces inside the braces are allowed and a
  // name may repeat.
  EXPECT_EQ(fluent_bundle::format((*ok)[3], args, errors), "1-21");
  // variables() lists each name once, in order of first appearance.
  EXPECT_EQ((*ok)[3].variables(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(errors.empty());

  // Refused: a stray brace, a bare identifier or lone "$" in braces, an unclosed string or
  // placeable, an unknown or short escape, an empty value, a missing "=", a term, a comment
  // without a space, and an attribute line.
  for (const char* bad : {"x = a } b\n", "x = { a }\n", "x = { $ }\n", "x = { \"a\n", "x = { \"\\q\" }\n",
                          "x =\n", "x\n", "-term = t\n", "#bad comment\n", "x = { $a \n",
                          "  .attr = v\n", "x = { \"\\u12\" }\n"}) {
    EXPECT_FALSE(parse_fluent_resource(bad)) << bad;
  }
  // A duplicate id is not a parse error; it is caught when the messages are added to a bundle.
  auto dup = parse_fluent_resource("a = 1\na = 2\n");
  ASSERT_TRUE(dup);
  auto bundle = fluent_bundle::create("ru");
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->add_resource(std::move(*dup)));
  // The size stays 0 although the first "a" was valid, so a refused resource adds none of its
  // messages.
  EXPECT_EQ(bundle->size(), 0u);
  // A locale tag containing a space is refused by create.
  EXPECT_FALSE(fluent_bundle::create("r u"));
}

}  // namespace
}  // namespace qvx::client::l10n
