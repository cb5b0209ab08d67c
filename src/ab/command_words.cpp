/*
 * Splits a command string into words in one pass from left to right, with no shell involved. The
 * scan keeps the position, the word being built and whether a word has begun; quoted and escaped
 * pieces are appended to the same word, and a blank outside quotes ends it. An error message is
 * set only when the split fails.
 */
#include "command_words.h"

namespace wattrun {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// The characters a backslash escapes inside double quotes; before any other it is itself.
bool escapable_in_double_quotes(char c)
{
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

std::optional<std::vector<std::string>> split_command(std::string_view text, std::string& error)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a quote pair makes a word even when empty: '' is one word
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++at;
            continue;
        }
        // Any character but a blank begins a word or continues the one begun, so adjacent pieces
        // join: a'b c'd is the single word "ab cd".
        in_word = true;
        if (c == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos) {
                error = "has a ' that is not closed";
                return std::nullopt;
            }
            word.append(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (c == '"') {
            ++at;
            for (;;) {
                if (at >= text.size()) {
                    error = "has a \" that is not closed";
                    return std::nullopt;
                }
                const char inner = text[at];
                if (inner == '"') {
                    ++at;
                    break;
                }
                // A backslash before any other character falls through and is kept, so "a\n" typed
                // with a letter n stays as three characters. The bounds check comes first because
                // the backslash may be the last character; the loop then reports the quote as not
                // closed.
                if (inner == '\\' && at + 1 < text.size() &&
                    escapable_in_double_quotes(text[at + 1])) {
                    if (text[at + 1] != '\n') {
                        word.push_back(text[at + 1]);
                    }
                    // Steps over both characters even when nothing was added, which is how an
                    // escaped line end vanishes.
                    at += 2;
                    continue;
                }
                word.push_back(inner);
                ++at;
            }
        } else if (c == '\\') {
            if (at + 1 >= text.size()) {
                error = "ends in a backslash that escapes nothing";
                return std::nullopt;
            }
            if (text[at + 1] != '\n') {
                word.push_back(text[at + 1]);
            } else if (word.empty()) {
                in_word = false;  // a line continued: no word begun
            }
            at += 2;
        } else {
            word.push_back(c);
            ++at;
        }
    }
    // The last word usually has no blank after it to end it, so it is added here.
    if (in_word) {
        words.push_back(word);
    }
    // Reached for an empty text or one of blanks alone; a caller given a result can rely on a
    // first word to run.
    if (words.empty()) {
        error = "is empty";
        return std::nullopt;
    }
    return words;
}

}  // namespace wattrun
