// The order of a comparison's runs: rounds of one run of each command, and within a round which
// goes first. Interleaving puts whatever the machine does over time (a drifting idle power, a
// warming room, a background job) into both commands alike instead of into their difference, and
// drawing the order within each round at random keeps a periodic disturbance from lining up with
// one command (randomized multiple interleaved trials). alternate (AB AB ...) and abba (AB BA AB
// BA ...) are fixed orders for those who want one; abba balances a drift that is linear in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

enum class RunOrder { random, alternate, abba };

// --order's words, the JSON result's.
const char* order_name(RunOrder order);
std::optional<RunOrder> parse_order(std::string_view word);

// For each of `rounds` rounds, whether B goes first. A random order is a function of the seed
// alone, so that --seed repeats it on any machine.
std::vector<bool> b_first_by_round(RunOrder order, std::uint32_t seed, std::size_t rounds);

// "AB" or "BA".
std::string round_text(bool b_first);

// A seed for a random order when none is given: from the kernel's random pool, else the clock.
std::uint32_t fresh_seed();

}  // namespace wattrun
