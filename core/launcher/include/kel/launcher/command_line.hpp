#pragma once
// The remote command line of a worker: its `command` and `args` split into
// words as a POSIX shell splits them, but with no expansion at all, and each
// word single-quoted, so the remote shell runs exactly those words: `;`, `|`,
// `$(...)`, backticks, `*` and redirections arrive as literal text.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kel/value.hpp"

namespace kel {

struct CommandLineError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Blanks (space, tab, newline) separate words; 'single quotes' keep
// everything; "double quotes" keep everything but a backslash before one of
// $ ` " and backslash, or before a newline; a backslash outside quotes keeps
// the next character. Quotes
// join with what touches them ("a"'b'c is one word), and "" is an empty word.
// An unterminated quote or a trailing lone backslash throws CommandLineError.
std::vector<std::string> split_words(std::string_view text);

// 'word', each ' inside written as '\''.
std::string quote_word(std::string_view word);

// The words of `command` (text, at least one word), then those of `args`
// (a text split as above, or a list of texts taken as words), each quoted,
// joined by one blank. Anything else throws CommandLineError.
std::string remote_command_line(const Value& command, const Value& args);

}  // namespace kel
