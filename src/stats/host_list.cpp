/*
 * Expands a compressed list of node names in two stages. The text is first cut at the commas
 * outside brackets, which also proves the brackets balanced and not nested; each item is then
 * grown, bracket by bracket, into full names. The second stage relies on that proof when it looks
 * for a closing bracket. A failure in either stage gives an empty optional, not a partial list.
 */
#include "host_list.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace wattrun {
namespace {

// Bounds memory and time, since a short text with several brackets can multiply into a huge number
// of names. It is applied to a range, a bracket, an item and the whole list.
constexpr std::size_t most_names = 1000000;

// The items of `text` between the commas that are not inside brackets.
std::optional<std::vector<std::string_view>> top_level_items(std::string_view text)
{
    std::vector<std::string_view> items;
    int depth = 0;
    std::size_t start = 0;
    // Runs one past the end and takes a comma there, so that the last item is closed like the
    // others. An empty text meets that comma at once and is refused, as is "a,,b".
    for (std::size_t at = 0; at <= text.size(); ++at) {
        const char c = at < text.size() ? text[at] : ',';
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        }
        if (depth < 0 || depth > 1) {
            return std::nullopt;
        }
        if (c == ',' && depth == 0) {
            if (at == start) {
                return std::nullopt;
            }
            items.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    if (depth != 0) {
        return std::nullopt;
    }
    return items;
}

std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All of the text must be digits that fit 64 bits: "1x" leaves a rest, and a larger number
    // sets the error.
    if (text.empty() || error != std::errc() || rest != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The numbers of a bracket's ranges ("1-3,7"), as text of their width.
std::optional<std::vector<std::string>> bracket_numbers(std::string_view ranges)
{
    std::vector<std::string> numbers;
    while (!ranges.empty()) {
        const std::size_t comma = ranges.find(',');
        const std::string_view range = ranges.substr(0, comma);
        ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        const std::size_t dash = range.find('-');
        const std::string_view low_text = range.substr(0, dash);
        const std::optional<std::uint64_t> low = number(low_text);
        const std::optional<std::uint64_t> high =
            dash == std::string_view::npos ? low : number(range.substr(dash + 1));
        // The order matters: with unsigned numbers, "5-3" would wrap in the subtraction if it were
        // not refused first.
        if (!low || !high || *high < *low || *high - *low >= most_names) {
            return std::nullopt;
        }
        for (std::uint64_t value = *low; value <= *high; ++value) {
            std::string text = std::to_string(value);
            // For "08-10" the width is 2, so 8 becomes "08" and 10 stays as it is.
            if (text.size() < low_text.size()) {
                text.insert(0, low_text.size() - text.size(), '0');
            }
            numbers.push_back(std::move(text));
            if (numbers.size() > most_names) {
                return std::nullopt;
            }
        }
    }
    if (numbers.empty()) {
        return std::nullopt;
    }
    return numbers;
}

// One item, brackets and all ("n[1-2]-[1-2]": each bracket multiplies the names).
bool expand_item(std::string_view item, std::vector<std::string>& names)
{
    // One empty name gives the first text something to extend. "n[1-2]-[1-2]" grows from "n" to
    // n1, n2 and then to n1-1, n1-2, n2-1, n2-2.
    std::vector<std::string> partial{""};
    while (!item.empty()) {
        const std::size_t open = item.find('[');
        const std::string_view plain = item.substr(0, open);
        for (std::string& name : partial) {
            name += plain;
        }
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = item.find(']', open);
        const std::optional<std::vector<std::string>> numbers =
            bracket_numbers(item.substr(open + 1, close - open - 1));
        // The product is checked before the longer names are built.
        if (!numbers || partial.size() * numbers->size() > most_names) {
            return false;
        }
        std::vector<std::string> longer;
        for (const std::string& name : partial) {
            for (const std::string& digits : *numbers) {
                longer.push_back(name + digits);
            }
        }
        partial = std::move(longer);
        item = item.substr(close + 1);
    }
    if (names.size() + partial.size() > most_names) {
        return false;
    }
    names.insert(names.end(), partial.begin(), partial.end());
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> expand_host_list(std::string_view list)
{
    const std::optional<std::vector<std::string_view>> items = top_level_items(list);
    if (!items) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const std::string_view item : *items) {
        if (!expand_item(item, names)) {
            return std::nullopt;
        }
    }
    return names;
}

}  // namespace wattrun
