### Russian texts of every message the agent shows its user.
### One line per message; no terms, attributes or selectors.

## Errors
error-network = Ошибка сети, пробуем еще раз.
error-process-terminated = Процесс был завершен
error-auth-missing = Отсутствует токен авторизации
error-measurement = Не удалось измерить скорость подключения
error-finding-free-port = Не удалось найти свободный порт

## Connection states
connecting = Подключение к серверу...
measuring-speed = Измеряем скорость подключения...

## Progress messages
downloading-webserver = Загрузка веб-сервера...
unpacking-webserver = Распаковка веб-сервера...
downloading-vcpp = Загрузка библиотек Visual C++...
installing-vcpp = Установка библиотек Visual C++...

## Progress bar templates; the bar fills in the placeholders between single braces
progress-files = [{ "{" }elapsed_precise{ "}" }] { "{" }bar:40.cyan/blue{ "}" } { "{" }pos{ "}" }/{ "{" }len{ "}" } файлов
progress-files-eta = [{ "{" }elapsed_precise{ "}" }] { "{" }bar:40.cyan/blue{ "}" } { "{" }pos{ "}" }/{ "{" }len{ "}" } файлов ({ "{" }eta{ "}" })
progress-bytes = [{ "{" }elapsed_precise{ "}" }] { "{" }bar:40.cyan/blue{ "}" } { "{" }pos{ "}" }/{ "{" }len{ "}" } байт ({ "{" }eta{ "}" })

## Minecraft plugin
downloading-jdk = Загрузка Java...
installing-jdk = Установка Java...
downloading-minecraft-server = Загрузка сервера Minecraft...
error-downloading-jdk = Не удалось загрузить Java
error-unpacking-jdk = Не удалось распаковать Java
error-copying-minecraft-server = Не удалось скопировать сервер Minecraft из { $path }
error-invalid-minecraft-jar-directory = Путь к серверу Minecraft указывает на директорию, а не на jar-файл: { $path }
error-invalid-minecraft-path = Неправильно указан путь к серверу Minecraft: { $path }
error-downloading-minecraft-server = Не удалось загрузить сервер Minecraft по адресу { $url }
error-creating-server-directory = Не удалось создать директорию сервера
error-creating-server-properties = Не удалось создать файл server.properties
error-creating-eula-file = Не удалось создать файл eula.txt
error-reading-server-properties = Не удалось прочитать файл server.properties
error-writing-server-properties = Не удалось записать файл server.properties
error-getting-java-path = Не удалось определить путь к Java

## Error contexts
error-downloading-webserver = Не удалось загрузить веб-сервер
error-unpacking-webserver = Не удалось распаковать веб-сервер
error-setting-permissions = Не удалось установить права доступа
error-downloading-vcpp = Не удалось загрузить библиотеки Visual C++
error-installing-vcpp = Не удалось установить библиотеки Visual C++
error-creating-marker = Не удалось создать файл-маркер установки
error-writing-httpd-conf = Не удалось записать конфигурацию веб-сервера
error-start-server = Не удалось запустить сервер за 60 секунд. Проверьте логи сервера.

## Service messages
service-published = Сервис опубликован: { $endpoint }
service-error = Ошибка публикации: { $endpoint }
service-registered = Сервис зарегистрирован: { $endpoint }
service-stopped = Сервис остановлен: { $guid }
service-removed = Сервис удален: { $guid }
no-registered-services = Нет зарегистрированных сервисов
all-services-removed = Все сервисы удалены

## Authentication
enter-email = Введите email:{ " " }
enter-password = Введите пароль:{ " " }
client-authorized = Клиент успешно авторизован
session-terminated = Сессия завершена, токен авторизации сброшен
upgrade-available = Доступна новая версия: { $version }. Выполните команду `qvx upgrade` для обновления.

## Ping statistics
ping-time-percentiles = Время пинга (процентили):

## Invalid formats
invalid-url = Неправильно указан URL
invalid-protocol = Неправильно указан протокол
port-required = Не указан порт
invalid-address = Неправильно указан адрес: { $address }
invalid-address-error = Неправильно указан адрес ({ $error }): { $address }

## System service
service-installed = Сервис успешно установлен
service-uninstalled = Сервис успешно удален
service-started = Сервис успешно запущен
service-stopped-service = Сервис успешно остановлен
service-running = Сервис запущен
service-stopped-status = Сервис остановлен
service-not-installed = Сервис не установлен
service-status-unknown = Статус сервиса неизвестен

## Updates
applying-update = Применение обновления...
downloading-update = Загрузка обновления в { $path }
update-downloaded = Обновление загружено: { $path }
update-unpacked = Обновление распаковано: { $path }

## Cache
purge-cache-dir = Очистка кеш директории: { $path }

## Window
show-window = Показать окно
quit = Выход

## Error messages
error-execute-failed = Ошибка запуска { $err }

## 1C plugin
error-onec-platform-not-found = Платформа 1С не найдена
error-onec-writing-vrd = Не удалось записать файл default.vrd
error-onec-path-not-found = Путь к 1С не найден: { $path }
error-onec-wsap-not-found = Модуль { $module } не найден в { $path }. Проверьте настройки и убедитесь что у вас установлены модули расширения веб-сервера для 1С

## Configuration errors
error-config-not-found = Конфигурационный файл не найден ({ $path }). Пожалуйста, укажите правильный путь к конфигурационному файлу с помощью параметра --config
error-config-load-failed = Не удалось загрузить конфигурацию из файла: { $path }
error-config-token-missing = В конфигурации отсутствует токен аутентификации. Пожалуйста, войдите в систему с помощью команды 'qvx login' перед установкой службы.

## Bug report
report-sent = Отчёт отправлен в поддержку. Спасибо!
report-not-logged-in = Сначала войдите командой 'qvx login' - отчёт отправляется от имени вашей учётной записи
report-too-large = Архив с логами слишком велик для сервера. Уменьшите объём логов и попробуйте снова
report-failed = Не удалось отправить отчёт (HTTP { $status }): { $body }
report-menu = Отправить отчёт об ошибке
