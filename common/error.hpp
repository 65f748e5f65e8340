#pragma once
// The one error type of qvx: a chain of context messages, outermost first, and
// the root error code when the failure came from the system or a library.
//
//   return qvx::error("Can't create log dir", ec);          // message + cause from ec
//   return std::move(err).context("Failed to initialize config");
//
// Expected failures travel as values (`qvx::result<T>`); exceptions mean bugs.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvx {

class error {
 public:
  error() = default;
  // A root error whose only message is `message`.
  explicit error(std::string message);
  // A root error from a code; its message is the code's message.
  explicit error(boost::system::error_code code);
  explicit error(std::error_code code) : error(boost::system::error_code(code)) {}
  // `message` with the code's message as its cause.
  error(std::string message, boost::system::error_code code);
  error(std::string message, std::error_code code)
      : error(std::move(message), boost::system::error_code(code)) {}

  // Adds an outer message; the previous outermost becomes its cause.
  error& context(std::string message) &;
  error&& context(std::string message) &&;

  // Outermost first; never empty for a constructed error.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const boost::system::error_code& code() const noexcept { return code_; }

  // The outermost message alone.
  const std::string& message() const noexcept;
  // Every message joined by ": ".
  std::string joined() const;
  // The outermost message, then an empty line, "Caused by:" and one line per cause
  // (numbered from 0 when there are two or more causes).
  std::string report() const;

  friend bool operator==(const error&, const error&) = default;

 private:
  std::vector<std::string> chain_;
  boost::system::error_code code_;
};

// Renders a system error code the way qvx shows them to users.
std::string describe(const boost::system::error_code& code);

// Called by boost::system::result<T, error>::value() on a failed result: a bug.
[[noreturn]] void throw_exception_from_error(const error& e, const boost::source_location& loc);

template <class T>
using result = boost::system::result<T, error>;

// Wraps an error of a failed result in a context, keeping a value as it is.
template <class T>
result<T> with_context(result<T> r, std::string message) {
  if (r) return r;
  return std::move(r.error()).context(std::move(message));
}

}  // namespace qvx
