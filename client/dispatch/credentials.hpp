#pragma once
// The e-mail and password of `login`: from the command line, the environment, a
// prompt on standard input, or the terminal with echo off.

#include "common/error.hpp"

#include <cstdio>
#include <string>

namespace qvx::client {

// One line of `in` with surrounding white space removed; empty at the end of input.
// Errors: the read's own, or "stream did not contain valid UTF-8".
result<std::string> read_trimmed_line(std::FILE* in);

// One line from the terminal at `tty_path` with echo off, without its line end; the
// terminal's settings are restored afterwards, and by the Ctrl-C watcher if the
// process is interrupted meanwhile. Empty when the terminal cannot be read.
std::string read_hidden_line(const std::string& tty_path);

}  // namespace qvx::client
