#include "energy_source.h"

namespace wattrun {

const char* domain_name(Domain domain)
{
    constexpr const char* names[domain_count] = {"package", "cores", "uncore", "memory"};
    return names[index_of(domain)];
}

}  // namespace wattrun
