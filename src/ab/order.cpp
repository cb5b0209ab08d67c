/*
 * Maps run orders to and from their words, and turns an order and a seed into one flag per round,
 * true where B goes first. The generator's state lives within one call of b_first_by_round, so a
 * longer list begins with the same rounds as a shorter one from the same seed.
 */
#include "order.h"

#include <sys/random.h>

#include <ctime>

namespace wattrun {
namespace {

// SplitMix64 (Steele, Lea and Flood, 2014): each output a well-mixed function of the state, which
// advances by a fixed odd step, so the sequence is the same wherever it runs.
std::uint64_t split_mix_next(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15;
    std::uint64_t x = state;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

}  // namespace

const char* order_name(RunOrder order)
{
    switch (order) {
    case RunOrder::random:
        return "random";
    case RunOrder::alternate:
        return "alternate";
    case RunOrder::abba:
        return "abba";
    }
    return "";
}

std::optional<RunOrder> parse_order(std::string_view word)
{
    // Matching through order_name keeps the two directions in step; a new order must join this
    // list too, or its word is not recognised.
    for (const RunOrder order : {RunOrder::random, RunOrder::alternate, RunOrder::abba}) {
        if (word == order_name(order)) {
            return order;
        }
    }
    return std::nullopt;
}

std::vector<bool> b_first_by_round(RunOrder order, std::uint32_t seed, std::size_t rounds)
{
    std::vector<bool> b_first(rounds, false);
    std::uint64_t state = seed;
    for (std::size_t round = 0; round < rounds; ++round) {
        switch (order) {
        case RunOrder::random:
            // The top bit of each draw decides, one draw per round in round order; skipping or
            // adding a draw would change what later rounds get from a given seed.
            b_first[round] = (split_mix_next(state) >> 63) != 0;
            break;
        case RunOrder::alternate:
            break;
        case RunOrder::abba:
            b_first[round] = round % 2 == 1;
            break;
        }
    }
    return b_first;
}

std::string round_text(bool b_first)
{
    return b_first ? "BA" : "AB";
}

std::uint32_t fresh_seed()
{
    std::uint32_t seed = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not ready;
    // the clock then serves.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
        return seed;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(now.tv_sec);
}

}  // namespace wattrun
