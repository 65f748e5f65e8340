/*
 * Error chains are kept outermost first. Constructors push the root message, plus the code's
 * description as its cause when a code is given; context() inserts at the front. joined and report
 * render the chain, and describe adds the OS error number for system and generic codes.
 */
#include "common/error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qvx {

error::error(std::string message) { chain_.push_back(std::move(message)); }

error::error(boost::system::error_code code) : code_(code) { chain_.push_back(describe(code)); }

error::error(std::string message, boost::system::error_code code) : code_(code) {
  chain_.push_back(std::move(message));
  // The message goes in first, so it is the outer message and the code's description is its cause.
  chain_.push_back(describe(code));
}

error& error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

error&& error::context(std::string message) && { return std::move(context(std::move(message))); }

const std::string& error::message() const noexcept {
  // A default-constructed error has an empty chain. A static is returned so the reference stays
  // valid.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string error::joined() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string error::report() const {
  std::string out = message();
  if (chain_.size() <= 1) return out;
  out += "\n\nCaused by:";
  // With three entries the causes print as "\n    0: ..." and "\n    1: ...", the index
  // right-aligned in five columns. A two-entry chain prints its single cause indented with no
  // number.
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (numbered)
      out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
    else
      out += "\n    " + chain_[i];
  }
  return out;
}

std::string describe(const boost::system::error_code& code) {
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category())
    return fmt::format("{} (os error {})", code.message(), code.value());
  return code.message();
}

void throw_exception_from_error(const error& e, const boost::source_location&) {
  // A failed result read without checking becomes a logic_error naming the whole chain. The source
  // location is not used.
  throw std::logic_error("unchecked qvx::error: " + e.joined());
}

}  // namespace qvx
