// A command given as one string ('make -j8 "a b"'), split into its words as a shell would split
// it, without a shell: blanks separate words; single quotes keep everything up to the next single
// quote; double quotes keep everything up to the next double quote, but for a backslash before
// one of $ ` " \ or a line end, which it escapes (a backslash and a line end vanish); outside
// quotes a backslash keeps the character after it (and with a line end, vanishes with it).
// Nothing is expanded: no variables, globs, tildes or substitutions, and no operators (a ; or a |
// is a character of a word). A command that needs them runs under sh -c (--shell).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

// The words of `text`; empty, with `error` saying why in words that complete "COMMAND ...",
// when a quote is not closed, the text ends in a lone backslash, or there is no word at all.
std::optional<std::vector<std::string>> split_command(std::string_view text, std::string& error);

}  // namespace wattrun
